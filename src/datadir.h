// Where the demo's files are: the working directory, --data DIR, or the data directory that
// belongs to the executable (the build's demo/ folder, or share/plovika of an install).
#pragma once

#include <string>

// The data directory of the executable at `exe`: <prefix>/share/plovika when it lies in a bin/
// folder (an install), else the demo/ folder next to it (a build).
std::string data_dir_of(const std::string &exe);

// The folder that holds yo.ogg or pictures/: `asked` (--data DIR) when not null, else "." when
// the working directory holds them, else the executable's data directory. Empty after one line
// on standard error naming the folder looked in.
std::string find_data_dir(const char *asked);

// Makes `dir` the working directory, so that the demo's relative file names find its files.
// False after one line on standard error.
bool enter_data_dir(const std::string &dir);

// `path` as seen from the working directory now, so that it still names the same place after
// enter_data_dir; unchanged when it is absolute or the working directory cannot be read.
std::string absolute_path(const char *path);
