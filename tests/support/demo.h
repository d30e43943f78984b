// Running the real program for the tests and looking at it from outside: its windows, grabs and
// video mode through Xlib, its keys through XTEST.
#pragma once

#include <X11/Xlib.h>
#include <string>
#include <sys/types.h>

struct Demo {
    pid_t pid = -1; // the started command: the music process, leader of its own process group
    std::string workdir;
    std::string out_path;
    std::string err_path;
    int status = -1; // wait status once it has ended
};

// A fresh temporary working directory; with `assets`, the built pictures and tune are linked in.
std::string make_workdir(bool assets);
// Starts the program in its own process group, since it signals the whole group when it ends.
Demo start_demo(const std::string &display, const std::string &workdir);
// Waits for the started command to end; false if it is still running after `seconds`.
bool wait_demo(Demo &demo, double seconds);
// True while any process of the demo's group is alive.
bool demo_group_alive(const Demo &demo);
bool wait_group_gone(const Demo &demo, double seconds);
void kill_demo(Demo &demo);
std::string read_file(const std::string &path);

// The demo's top-level window: a mapped child of the root (or, under a window manager, the
// client window named "PLOVIKA"); None if there is none yet.
Window find_override_window(Display *d);
Window find_named_window(Display *d, const char *name);
bool keyboard_grabbed_by_other(Display *d);
// Current video mode's size, or false without the video-mode extension.
bool current_mode(Display *d, int *w, int *h);
// A key press and release through XTEST, optionally with Shift held.
void send_key(Display *d, unsigned long keysym, bool shift = false);
