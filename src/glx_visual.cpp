// SPDX-License-Identifier: MIT
// Display window: owns the choice of the GLX visual that the demo's windows (and the tests' and
// benchmarks' GLX windows) are made with.
#include "glx_visual.h"

#include <GL/glx.h>

XVisualInfo *choose_demo_visual(Display *display, int screen, int *double_buffered) {
    int doubled[] = {
        GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 4,   GLX_GREEN_SIZE, 4, GLX_BLUE_SIZE,
        4,        GLX_DEPTH_SIZE,   16,           None};
    XVisualInfo *vi = glXChooseVisual(display, screen, doubled);
    if (double_buffered) {
        *double_buffered = vi != nullptr;
        if (!vi) {
            int single[] = {GLX_RGBA,       GLX_RED_SIZE, 4,   GLX_GREEN_SIZE, 4, GLX_BLUE_SIZE, 4,
                            GLX_DEPTH_SIZE, 16,           None};
            vi = glXChooseVisual(display, screen, single);
        }
    }
    return vi;
}
