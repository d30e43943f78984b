// SPDX-License-Identifier: MIT
// The program run without any display (DISPLAY empty), as the capture and data-directory tests
// run it: in a given working directory, to its end or stopped after a time.
#pragma once

#include "proc.h"
#include "status.h"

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
