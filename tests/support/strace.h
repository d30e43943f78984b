// SPDX-License-Identifier: MIT
// Reading what strace logged: one entry per system call, whatever the options the log was made
// with (-f's process ids, -ttt's times), and the settings a traced sanitizer build needs.
#pragma once

#include <string>
#include <vector>

struct TracedCall {
    int pid = 0;      // 0 when the log has no process ids
    double t = -1;    // seconds, -1 when the log has no times
    std::string call; // "write(5, \"g\", 1) = 1"
};

// A call that another process's call interrupts in the log comes in two lines,
// "write(5, \"g\", 1 <unfinished ...>" and later "<... write resumed>) = 1"; they are joined into
// one, at the time and place of its start.
std::vector<TracedCall> traced_calls(const std::string &log);

// ASAN_OPTIONS for a program run under strace: LeakSanitizer needs ptrace itself, so it is off.
std::string asan_options_under_tracer();
