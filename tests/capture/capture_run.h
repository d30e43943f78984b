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
    ProcSpec spec;
    spec.argv = {exe};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {"DISPLAY="};
    spec.dir = dir;
    return spec;
}

inline RunResult run_plovika(const std::vector<std::string> &args, const std::string &dir,
                             const std::string &exe = PLOVIKA_BINARY, double seconds = 240) {
    return run(plovika_spec(args, dir, exe), seconds);
}
