// SPDX-License-Identifier: MIT
// The music process's one use of X: switching the desktop's video mode back when the render
// process could not. Nothing else in the music process opens the display.
#include "mode_restore.h"

#include "message.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

// The module's own state, in one record: whether the server refused a request of the restore.
static struct { int error; } restore;

static int note_error(Display *, XErrorEvent *) {
    restore.error = 1;
    return 0;
}

static void give_up(int) {
    _exit(1);
}

// Runs `put_back` on a connection of its own with every X error noted, and says the one line
// when it worked.
template <typename PutBack> static int on_own_connection(PutBack put_back) {
    // A server that accepts the connection but never answers must not keep the music process
    // (and so the started command) waiting: one second is all the restore gets.
    struct sigaction sa = {}, previous;
    sa.sa_handler = give_up;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &previous);
    alarm(1);
    int done = 0;
    Display *display = XOpenDisplay(nullptr);
    if (display) {
        int (*previous_handler)(Display *, XErrorEvent *) = XSetErrorHandler(note_error);
        restore.error = 0;
        done = put_back(display);
        XSync(display, False);
        XSetErrorHandler(previous_handler);
        done = done && !restore.error;
        XCloseDisplay(display);
    }
    alarm(0);
    sigaction(SIGALRM, &previous, nullptr);
    if (done)
        say_line("The render process ended with the video mode switched: desktop mode "
                 "restored");
    return done;
}

int restore_desktop_mode(int screen, const XF86VidModeModeInfo *mode) {
    return on_own_connection([&](Display *display) {
        int event_base, error_base;
        if (!XF86VidModeQueryExtension(display, &event_base, &error_base) || screen < 0 ||
            screen >= ScreenCount(display))
            return 0;
        XF86VidModeModeInfo copy = *mode;
        XF86VidModeSwitchToMode(display, screen, &copy);
        XF86VidModeSetViewPort(display, screen, 0, 0);
        return 1;
    });
}

int restore_desktop_crtc(int screen, const CrtcSetting *setting) {
    return on_own_connection([&](Display *display) {
        return screen >= 0 && screen < ScreenCount(display) &&
               restore_crtc(display, screen, *setting);
    });
}
