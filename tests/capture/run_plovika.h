// Running the program without any display for the capture and data-directory tests: in a given
// working directory, its output caught in files, and stopped if it runs too long.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct Started {
    pid_t pid = -1;
    std::string out_path, err_path;
};

struct Outcome {
    int status = -1; // the exit status, 128 + the signal when a signal ended it, -1 on a timeout
    std::string out, err;
};

// Starts `exe` (the built program by default) with `args` in `cwd`, with no DISPLAY set.
Started start_plovika(const std::vector<std::string> &args, const std::string &cwd,
                      const std::string &exe = "");
Outcome finish_plovika(Started &started, double seconds);
Outcome run_plovika(const std::vector<std::string> &args, const std::string &cwd,
                    double seconds = 120, const std::string &exe = "");

// A fresh temporary folder, and removing one with all it holds.
std::string temp_dir();
void remove_tree(const std::string &dir);
// Runs a command (no shell) and returns its standard output; status in *status.
std::string output_of(const std::vector<std::string> &argv, int *status = nullptr);
