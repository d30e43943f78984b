// SPDX-License-Identifier: MIT
// One X server (optionally with openbox as its window manager), one demo on it and the test's own
// connection for looking at it, all taken down when the test ends, however it ends. The window
// tests and the music-program tests build their rigs on this one.
#pragma once

#include "demo.h"
#include "proc.h"
#include "xserver.h"

#include <X11/Xlib.h>
#include <string>
#include <unistd.h>
#include <vector>

struct DemoRig {
    XServer server;
    pid_t wm = -1;
    Display *d = nullptr;
    Demo demo;

    DemoRig() = default;
    DemoRig(const DemoRig &) = delete;
    DemoRig &operator=(const DemoRig &) = delete;
    // A rig of its own kind ends the demo first too (kill_demo again is harmless), before it
    // lets go of what the demo was using.
    virtual ~DemoRig() {
        kill_demo(demo);
        if (d)
            XCloseDisplay(d);
        stop_process(wm);
        stop_server(server);
        if (!demo.workdir.empty())
            remove_scratch_dir(demo.workdir);
    }

    bool connect(bool with_wm) {
        if (server.pid < 0)
            return false;
        if (with_wm)
            wm = start_openbox(server.display);
        d = open_display(server.display);
        return d != nullptr;
    }
    bool up_dummy(bool with_wm, const std::vector<std::string> &extra = {}) {
        server = start_xorg_dummy(extra);
        return connect(with_wm);
    }
    bool up_xvfb(int w, int h) {
        server = start_xvfb(w, h);
        return connect(false);
    }
    bool up_weston(int w, int h) {
        server = start_weston_xwayland(w, h);
        return connect(false);
    }

    bool mode_is(int w, int h) {
        int cw = 0, ch = 0;
        return current_mode(d, &cw, &ch) && cw == w && ch == h;
    }

    // The demo's viewable window of that size on the root, drawn into, with the keyboard grabbed;
    // None if it does not come in `seconds`.
    Window wait_fullscreen(unsigned w, unsigned h, double seconds = 20) {
        Window found = None;
        wait_until(
            [&] {
                Window c = find_override_window(d);
                WindowInfo info;
                if (c == None || !window_info(d, c, &info) || !info.viewable || info.width != w ||
                    info.height != h)
                    return false;
                found = c;
                return true;
            },
            seconds);
        // The demo grabs right after mapping. The probe grabs the keyboard itself for a moment,
        // so it waits until the demo's grab must have come, lest it take the demo's place: the
        // demo draws its frames only once the window creation is over.
        if (found == None || !keeps_drawing(d, found, seconds))
            return None;
        if (!wait_until([&] { return keyboard_grabbed_by_other(d); }, 2))
            return None;
        return found;
    }

    // Everything sent to the demo so far has been handled: see frames_drawn_since_now.
    bool settle(double seconds = 20) {
        Window w = find_named_window(d, "PLOVIKA");
        if (w == None)
            w = find_override_window(d);
        return w != None && frames_drawn_since_now(d, w, 3, seconds);
    }
};

// Another copy of the demo on the same server, waiting in its tune as the rig's own does; ended
// and cleared away when it goes out of scope.
struct OtherCopy {
    Demo demo;
    int tune_fd = -1;

    explicit OtherCopy(const std::string &display) {
        demo = start_demo(display, make_waiting_workdir(&tune_fd));
    }
    OtherCopy(const OtherCopy &) = delete;
    OtherCopy &operator=(const OtherCopy &) = delete;
    ~OtherCopy() {
        kill_demo(demo);
        if (tune_fd >= 0)
            close(tune_fd);
        remove_scratch_dir(demo.workdir);
    }
};
