// SPDX-License-Identifier: MIT
// The program run without any display (DISPLAY empty), as the capture and data-directory tests
// run it: in a given working directory, to its end or stopped after a time.
#pragma once

#include "proc.h"
#include "status.h"

#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/wait.h>
#include <vector>

inline ProcSpec plovika_spec(const std::vector<std::string> &args, const std::string &dir,
                             const std::string &exe = PLOVIKA_BINARY) {
    ProcSpec cmd;
    cmd.argv = {exe};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env = {"DISPLAY="};
    cmd.dir = dir;
    return cmd;
}

inline RunResult run_plovika(const std::vector<std::string> &args, const std::string &dir,
                             const std::string &exe = PLOVIKA_BINARY, double seconds = 240) {
    return run(plovika_spec(args, dir, exe), seconds);
}

// The names in `dir` but . and .., sorted.
inline std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}
