// SPDX-License-Identifier: MIT
// The demo's GLX visual, for the window and for the tests and benchmarks that open GLX windows
// of their own: one chooser, so that all of them draw into the same kind of pixels.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The demo's visual: RGBA with 4 bits a primary at least and a 16-bit depth buffer,
// double-buffered. With `double_buffered` given, a single-buffered one is taken when there is no
// double-buffered one, and *double_buffered says which it is. Null when there is none; XFree it.
XVisualInfo *choose_demo_visual(Display *display, int screen, int *double_buffered = nullptr);
