// Where the demo's files are: the working directory, --data DIR, or the data directory that
// belongs to the executable (the build's demo/ folder, or share/plovika of an install).
#pragma once

#include <string>

// The data directory of the executable at `exe`: <prefix>/share/plovika when it lies in a bin/
// folder (an install), else the demo/ folder next to it (a build).
std::string data_dir_of(const std::string &exe);

// Makes the folder that holds yo.ogg or pictures/ the working directory, so that the demo's
// relative file names find them: --data DIR when given, else the working directory when it holds
// them, else the executable's data directory. A relative --capture OUT is made absolute first, so
// that it still names the place the user meant. False after one line on standard error naming
// the folder looked in.
bool enter_data_dir();
