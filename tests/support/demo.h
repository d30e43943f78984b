// SPDX-License-Identifier: MIT
// Running the real program for the tests and looking at it from outside: its windows, grabs and
// video mode through Xlib, its keys through XTEST.
#pragma once

#include "proc.h"
#include "status.h"

#include <X11/Xlib.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct Demo {
    pid_t pid = -1; // the started command: the music process, leader of its own process group
    std::string workdir;
    std::string out_path;
    std::string err_path;
    int status = -1;        // wait status once it has ended
    pid_t render_pid = -1;  // the group's other member, once seen
    int render_status = -1; // its wait status, once it has ended
};

// A fresh scratch directory (remove_scratch_dir) to run in; with `assets`, the built pictures and
// tune are linked in.
std::string make_workdir(bool assets);
// A fresh working directory with six small pictures of its own and, as "yo.ogg", a named pipe
// that the caller holds open (*tune_fd) and never writes to. The music process then waits in its
// first read of the tune, alive and silent, until a signal ends it; standard error carries the
// render process's lines only. With `picture_fd`, "pictures/error.png.hold" is such a pipe too:
// run with hold_open preloaded, the demo's open of "pictures/error.png" waits in it until
// feed_picture.
std::string make_waiting_workdir(int *tune_fd, int *picture_fd = nullptr);
// Writes a whole small picture into the pipe and closes the caller's end.
bool feed_picture(int picture_fd);
// Once a reader has opened the pipe at `path` (the picture loading has come to it), writes a
// whole small picture into it; false if no reader comes in `seconds`.
bool serve_picture(const std::string &path, double seconds);
// Starts the program in its own process group, so that one signal to the group ends both of its
// processes and whatever they started, however the test ends.
// `env` holds extra "NAME=value" entries. The caller becomes the reaper of the group's orphans,
// so that the render process is reaped (and its status seen) even after the started command
// has ended. `command`, when given, is run instead of the program itself (a wrapper that execs
// it in the end, such as unshare).
Demo start_demo(const std::string &display, const std::string &workdir,
                const std::vector<std::string> &env = {},
                const std::vector<std::string> &command = {});
// Waits for the started command to end; false if it is still running after `seconds`.
bool wait_demo(Demo &demo, double seconds);
// True while any process of the demo's group is alive.
bool demo_group_alive(const Demo &demo);
bool wait_group_gone(const Demo &demo, double seconds);
void kill_demo(Demo &demo);
// The member of the demo's group other than the started command; -1 if none shows up in time.
pid_t find_render_process(Demo &demo, double seconds);
// The state letter of process `p` as /proc shows it ('T' when stopped), 0 if there is none.
char process_state(pid_t p);
// Whether process `p` has `path` open.
bool process_has_open(pid_t p, const std::string &path);
// Non-empty lines of a text, and how often `needle` occurs in it.
std::vector<std::string> lines_of(const std::string &text);
int count_of(const std::string &text, const std::string &needle);
// All lines of a text (empty ones too), sorted: the lines of two processes, whichever came first.
std::vector<std::string> sorted_lines(const std::string &text);
// The render process's line on a server without GLX swap control, as all the tests' servers are.
extern const char kPacing[];
// Runs a command with DISPLAY set; its exit status, or -1 if it did not end in `seconds`.
int run_command(const std::string &display, const std::vector<std::string> &argv, double seconds);

// A connection for looking at the demo. X errors on it are not fatal: the demo's windows come
// and go under the test's feet.
Display *open_display(const std::string &name);

// The demo's top-level window: a mapped child of the root (or, under a window manager, the
// client window named "PLOVIKA"); None if there is none yet.
Window find_override_window(Display *d);
// A managed (not override-redirect) window of that WM_NAME.
Window find_named_window(Display *d, const char *name);
// The first window whose WM_CLASS name is `res_name` ("plovika"), whatever its title says.
Window find_class_window(Display *d, const char *res_name);
bool keyboard_grabbed_by_other(Display *d);
// Whether what `w` shows changes within `seconds`: frames keep being drawn into it.
bool keeps_drawing(Display *d, Window w, double seconds);
// The sentinel for "the demo has handled everything sent to it so far": `frames` frames drawn
// into `w` after the requests made on `d` before this call have reached the server. The demo
// handles every queued event before it draws a frame, so by then each of them has been handled
// and whatever it printed for them is out. False if the frames do not come in `seconds`.
bool frames_drawn_since_now(Display *d, Window w, int frames, double seconds);
// Whether process `p` sleeps in a read of a pipe or FIFO (or in a poll): waiting for a writer, as
// the music process does at the gate.
bool process_waits_on_pipe(pid_t p);
// Whether every thread of process `p` sleeps (state S or D): none of them is on its way anywhere.
bool process_asleep(pid_t p);
bool pointer_grabbed_by_other(Display *d);

struct WindowInfo {
    int x, y; // relative to the root
    unsigned int width, height;
    bool viewable;
    bool override_redirect;
    bool managed; // reparented away from the root by a window manager
};
bool window_info(Display *d, Window w, WindowInfo *info);
// The window's WM_NAME and WM_ICON_NAME; empty when unset.
std::string window_name(Display *d, Window w);
std::string icon_name(Display *d, Window w);
bool has_wm_protocol(Display *d, Window w, const char *protocol);
// The window's WM_CLASS as "name/class"; empty when unset.
std::string window_class(Display *d, Window w);
// The atoms a property of type ATOM holds, by name; empty when unset.
std::vector<std::string> atom_names_property(Display *d, Window w, const char *property);
// A property's 32-bit items (CARDINAL or WINDOW).
std::vector<unsigned long> long_property(Display *d, Window w, const char *property);
// How _NET_WM_ICON's items differ from the icons of 48 and 128 pixels, ARGB and opaque, that are
// the build's desktop icons pixel for pixel; empty when they do not.
std::string window_icons_unlike_desktop_icons(const std::vector<unsigned long> &icons);
// The first value of a CARDINAL property; -1 when unset.
long cardinal_property(Display *d, Window w, const char *property);
void focus_window(Display *d, Window w);
// A client message of format 32 sent to the client that made `w`.
void send_client_message(Display *d, Window w, Atom type, long data0);
// Current video mode's size, or false without the video-mode extension.
bool current_mode(Display *d, int *w, int *h);
// A key press and release through XTEST, optionally with Shift held.
void send_key(Display *d, unsigned long keysym, bool shift = false);
// A key press sent straight to `w` (XSendEvent), which reaches it even while another client
// holds the keyboard grab.
void send_key_event(Display *d, Window w, unsigned long keysym);

// The root window's pixels, 0xRRGGBB each, row by row from the top.
struct Screenshot {
    int width = 0, height = 0;
    std::vector<unsigned> pixels;
    unsigned at(int x, int y) const {
        return pixels[(size_t)y * width + x];
    }
};
bool take_screenshot(Display *d, Screenshot *shot);
