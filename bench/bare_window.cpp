// SPDX-License-Identifier: MIT
// The start-up reference: what any GLX program must do before its first frame shows. It opens
// the display, makes a 640x480 double-buffered window with a context, clears it, swaps once, ends.
#include "bench_x.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <cstdio>

int main() {
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "bench_bare_window: no display\n");
        return 1;
    }
    XVisualInfo *vi = choose_demo_visual(display, DefaultScreen(display));
    if (!vi) {
        fprintf(stderr, "bench_bare_window: no visual\n");
        return 1;
    }
    GLXContext context = glXCreateContext(display, vi, nullptr, True);
    Window window =
        override_window(display, vi, 640, 480, KeyPressMask | ExposureMask | StructureNotifyMask);
    XMapRaised(display, window);
    glXMakeCurrent(display, window, context);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glXSwapBuffers(display, window);
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XFree(vi);
    XCloseDisplay(display);
    return 0;
}
