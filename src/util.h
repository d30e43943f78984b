// SPDX-License-Identifier: MIT
// Small helpers that several parts of the program (and its tools and tests) need alike: a name in
// an extension list, a program in PATH, the parts of a path, the monotonic clock, PNG colour types
// and the demo's GLX visual.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <string>

// Whether `name` is one whole space-separated name in `list` (GL, GLX and EGL extension strings):
// a plain strstr would take "GL_EXT_foo" for "GL_EXT_foo_bar". A null list has no names.
bool extension_listed(const char *list, const char *name);

// The file a shell would run for `program`: a name holding a '/' as it is, otherwise the first
// executable one in PATH (an empty entry is the working directory; no PATH at all or an empty one
// is /usr/local/bin:/usr/bin:/bin). "" when there is none.
std::string find_in_path(const std::string &program);

// The folder of a path ("." for a bare name, "/" for a name right under the root) and its last
// name.
std::string folder_of(const std::string &path);
std::string name_of(const std::string &path);

// CLOCK_MONOTONIC, which a step of the wall clock (NTP, a manual change) does not move.
long long monotonic_ns();
double monotonic_ms();
double monotonic_seconds();

// Samples a pixel in a PNG of this colour type: grey and palette 1, grey with alpha 2, RGB 3,
// RGBA 4.
int png_channels(int color_type);

// The demo's visual: RGBA with 4 bits a primary at least and a 16-bit depth buffer,
// double-buffered. With `double_buffered` given, a single-buffered one is taken when there is no
// double-buffered one, and *double_buffered says which it is. Null when there is none; XFree it.
XVisualInfo *choose_demo_visual(Display *display, int screen, int *double_buffered = nullptr);
