// SPDX-License-Identifier: MIT
// X servers for the tests: a private Xvfb (GLX, no video-mode extension), a private Xorg with the
// dummy driver (GLX and real video modes; needs root), openbox as the window manager, and
// Xwayland under a headless weston (a Wayland desktop with its own X window manager); the
// desktops users have (window managers, two monitors, sway) and a private session bus.
#pragma once

#include "proc.h"

#include <X11/Xlib.h>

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

// --- Desktops --------------------------------------------------------------------------------

// The desktops users have, each as the tests set it up: the dummy Xorg with one monitor and bare,
// with two monitors side by side (1024x768 each, one X screen) under openbox, openbox, i3 and
// xfwm4 with its compositor on the one-monitor dummy Xorg, and sway (headless, pixman) with its
// Xwayland, run as an unprivileged user of the tests' own since sway refuses root.
enum class DesktopKind { Dummy, DummyTwoMonitors, Openbox, I3, Xfwm4Compositor, Sway };

struct Desktop {
    DesktopKind kind;
    XServer server;          // the X server (for sway, only its lock; sway's pid below)
    pid_t wm = -1;           // the window manager, or sway
    std::string display;     // ":N"
    std::string runtime_dir; // sway's XDG_RUNTIME_DIR and config, removed with it
    uid_t uid = 0;           // the user the desktop's clients run as (0: the test's own)
    gid_t gid = 0;
    std::string why; // why it is not up, when display is empty
};

// The desktop not yet up, with the user its clients run as (made when missing); an empty `why`
// when it can be started.
Desktop desktop_of(DesktopKind kind);
// Brings the desktop up, with the session bus at `bus_address` (when not empty) for those of its
// programs that keep their settings behind one (xfwm4); false with a reason in `why` otherwise.
bool start_desktop(Desktop &desktop, const std::string &bus_address = "");
void stop_desktop(Desktop &desktop);
// A connection to the desktop's display as its user (only that user may connect to sway's
// Xwayland), X errors not fatal.
Display *open_desktop_display(const Desktop &desktop);
// The command prefix that runs a program as the desktop's user; empty for the test's own.
std::vector<std::string> desktop_user_command(const Desktop &desktop);
// Makes `path` and everything under it the desktop user's, so that its clients may use it.
void give_to_desktop_user(const Desktop &desktop, const std::string &path);

// The user the tests run desktops as, made (useradd) when missing; false and a reason if not.
bool desktop_user(uid_t *uid, gid_t *gid, std::string *why);

// A private session bus (dbus-daemon) in a scratch folder of its own, with, when `standin` names
// the stand-in screen-saver service's program, that service on it logging into `log`. Run as the
// desktop's user when `desktop` is given, as a desktop user's bus must be.
struct SessionBus {
    pid_t daemon = -1, service = -1;
    std::string dir;
    std::string address; // DBUS_SESSION_BUS_ADDRESS; empty when it did not start
    std::string log;     // the stand-in's events
    std::string why;
};
SessionBus start_session_bus(const std::string &standin, const Desktop *desktop = nullptr,
                             const std::vector<std::string> &service_args = {});
void stop_session_bus(SessionBus &bus);
