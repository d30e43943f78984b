// SPDX-License-Identifier: MIT
// X servers for the tests: a private Xvfb (GLX, no video-mode extension), a private Xorg with the
// dummy driver (GLX and real video modes; needs root), openbox as the window manager, and
// Xwayland under a headless weston (a Wayland desktop with its own X window manager).
#pragma once

#include "proc.h"

#include <string>
#include <sys/types.h>
#include <vector>

struct XServer {
    pid_t pid = -1;
    std::string display; // ":N"
    std::string log;
    int lock_fd = -1;        // holds the display number for this server until it has been reaped
    std::string runtime_dir; // weston's private XDG_RUNTIME_DIR, removed with the server
};

// Each returns a server that accepts connections, or one with pid -1 (and a reason in log).
// `extra` goes on the server's command line, e.g. {"-extension", "GLX"} for a server without GLX.
XServer start_xvfb(int width = 1024, int height = 768, const std::vector<std::string> &extra = {});
XServer start_xorg_dummy(const std::vector<std::string> &extra = {});
// weston picks the Xwayland display number itself (the lowest free one); it starts Xwayland on
// the first connection, which this makes before returning.
XServer start_weston_xwayland(int width, int height);
// Stops the server and removes its lock and socket if it left them (killed, it does).
void stop_server(XServer &server);

// The display numbers the tests take: PLOVIKA_TEST_DISPLAYS=FIRST-LAST, 100-899 without it;
// false (and the default) when the variable is set but not a range.
bool test_display_range(int *first, int *last);
// Removes the lock file and socket of display n that a dead server left behind.
void clear_dead_server_files(int n);

pid_t start_openbox(const std::string &display);
void stop_process(pid_t pid);
