// SPDX-License-Identifier: MIT
// Where the demo's files are: the working directory, --data DIR, or the data directory that
// belongs to the executable (the build's demo/ folder, or wherever the install folders put them).
#pragma once

#include <string>

// The data directory of an installed executable at `exe` whose files are at `from_bin` from its
// own folder (the build fixes that path: ../share/plovika by default, ../share/games/plovika for
// /usr/games with /usr/share/games/plovika), with "." and ".." worked out. An absolute `from_bin`
// is the folder itself.
std::string data_dir_of(const std::string &exe, const std::string &from_bin);

// The folder that holds yo.ogg or pictures/: `asked` (--data DIR) when not null, else "." when
// the working directory holds the whole set (the tune and every picture of the table), else the
// executable's data directory: the demo/ folder beside it (a build) or the installed one, after
// one line naming what a working directory with part of the set lacks. A working directory with
// part of the set is played only when the executable's folder has none. Empty after one line
// on standard error naming the folder looked in.
std::string find_data_dir(const char *asked);

// Makes `dir` the working directory, so that the demo's relative file names find its files.
// False after one line on standard error.
bool enter_data_dir(const std::string &dir);

// `path` as seen from the working directory now, so that it still names the same place after
// enter_data_dir; unchanged when it is absolute or the working directory cannot be read.
std::string absolute_path(const char *path);
