// SPDX-License-Identifier: MIT
/* Preloaded into the demo to make one of its X calls fail on the server: PLOVIKA_X_FAULT=switch
   sends a request the server rejects right after the video-mode switch, =grab just before the
   pointer grab; =no-switch makes the first video-mode switch do nothing, as a server that takes
   it and shows nothing of it does; =no-saver hides the screen-saver extension as a server without
   it would. The rejected request frees a pixmap that does not exist (BadPixmap). Only the first
   such call in the working directory fails: the music process, which inherits the preload, must
   still be able to switch the mode back. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/xf86vmode.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fault_is(const char *where) {
    const char *fault = getenv("PLOVIKA_X_FAULT");
    if (!fault || strcmp(fault, where) != 0)
        return 0;
    int first = open("x_fault.done", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (first < 0)
        return 0;
    close(first);
    return 1;
}

/* A resource id in the client's own range that it never made. */
static void send_bad_request(Display *display) {
    XFreePixmap(display, (Pixmap)0x1fffff);
}

Bool XF86VidModeSwitchToMode(Display *display, int screen, XF86VidModeModeInfo *mode) {
    Bool (*real)(Display *, int, XF86VidModeModeInfo *) =
        (Bool(*)(Display *, int, XF86VidModeModeInfo *))dlsym(RTLD_NEXT, "XF86VidModeSwitchToMode");
    if (fault_is("no-switch"))
        return True;
    Bool done = real(display, screen, mode);
    if (fault_is("switch")) {
        send_bad_request(display);
        XSync(display, False);
    }
    return done;
}

int XGrabPointer(Display *display, Window window, Bool owner_events, unsigned int event_mask,
                 int pointer_mode, int keyboard_mode, Window confine_to, Cursor cursor, Time time) {
    int (*real)(Display *, Window, Bool, unsigned int, int, int, Window, Cursor, Time) =
        (int (*)(Display *, Window, Bool, unsigned int, int, int, Window, Cursor, Time))dlsym(
            RTLD_NEXT, "XGrabPointer");
    /* The grab waits for its reply, and the error of the request before it comes first. */
    if (fault_is("grab"))
        send_bad_request(display);
    return real(display, window, owner_events, event_mask, pointer_mode, keyboard_mode, confine_to,
                cursor, time);
}

Bool XScreenSaverQueryExtension(Display *display, int *event_base, int *error_base) {
    Bool (*real)(Display *, int *, int *) =
        (Bool(*)(Display *, int *, int *))dlsym(RTLD_NEXT, "XScreenSaverQueryExtension");
    const char *fault = getenv("PLOVIKA_X_FAULT");
    if (fault && strcmp(fault, "no-saver") == 0)
        return False;
    return real(display, event_base, error_base);
}
