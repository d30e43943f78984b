// SPDX-License-Identifier: MIT
// Processes, scratch directories and files for the tests: one way to start a command (by its
// argument vector, never through a shell), to wait for it, and to read what it left behind.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// How to start a command. The child starts with every signal at its default and none blocked,
// as from a shell, and with no descriptor of the test's above 2 except those in keep_fds.
struct ProcSpec {
    std::vector<std::string> argv; // argv[0] is looked up in PATH unless it holds a '/'
    std::vector<std::string> env;  // "NAME=value" entries on top of the test's environment
    std::string dir;               // working directory; empty: the test's own
    // Standard input, output and error: files opened in `dir` (output truncated, or created);
    // empty: /dev/null. Output and error going to the same path share one descriptor.
    std::string in_path, out_path, err_path;
    int out_fd = -1, err_fd = -1; // descriptors of the test's, used instead of the paths
    bool new_group = false;       // a process group of its own, led by the child
    bool die_with_parent = false; // SIGTERM to the child when the test's thread ends
    std::vector<int> keep_fds;    // inherited as they are
};

// How many times longer than on an idle machine the tests' waits and time bounds are:
// PLOVIKA_TIME_SCALE when set, otherwise 3 in the sanitizer build and 1 in the others, times the
// load per core (the last minute's average, or the threads runnable now where they are more)
// where that is over 1, read at each call: a machine with twice as many runnable threads as
// cores gives each bound twice the time.
double time_scale();
// The load's part of it alone, for a bound on how far off time a thing may be rather than how
// long it takes: a loaded machine (a virtual one most of all, whose host takes its cores away
// for tens of milliseconds) holds up even a real-time thread, a sanitizer does not.
double load_scale();

// Puts the calling thread at real-time priority, where the machine allows it (the tests run as
// root): a test's sound card keeps its pace as a card does in hardware, whatever else runs.
// False where it is refused.
bool keep_pace_as_a_card();

// Waits until `pred` holds, polling every 10 ms; false after `seconds` (scaled by time_scale).
template <typename F> bool wait_until(F pred, double seconds) {
    auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * time_scale());
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Starts the command and returns its pid (-1 if fork failed). A command that cannot be run
// ends with status 127.
pid_t spawn(const ProcSpec &cmd);

// Waits for `pid`; its wait status, or -1 after `seconds` (scaled; then the process has been killed
// with SIGKILL and reaped).
int wait_exit(pid_t pid, double seconds);

struct RunResult {
    int status = -1; // wait status; -1 if the command did not end in time
    std::string out, err;
};

// Runs a command to its end and catches its standard output and error (unless the command names
// files or descriptors for them).
RunResult run(const ProcSpec &cmd, double seconds = 60);
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              double seconds = 60);

// A fresh directory /tmp/plovika-<what>-XXXXXX; aborts the test program if none can be made.
std::string scratch_dir(const std::string &what = "scratch");
// Removes a directory that scratch_dir made, with everything in it; anything else is left alone.
void remove_scratch_dir(const std::string &dir);
// A scratch directory that goes with its scope.
struct ScratchDir {
    std::string path;
    explicit ScratchDir(const std::string &what = "scratch") : path(scratch_dir(what)) {}
    ~ScratchDir() {
        remove_scratch_dir(path);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
};

// A whole file's bytes; empty when it cannot be read.
std::string read_file(const std::string &path);

// What a call in this process writes on its standard output and error, caught in files for the
// call's length.
struct Output {
    std::string out, err;
};
Output output_of(const std::function<void()> &call);
inline std::string stderr_of(const std::function<void()> &call) {
    return output_of(call).err;
}
bool write_file(const std::string &path, const std::string &bytes);
