// SPDX-License-Identifier: MIT
// A GL context of the tests' own on a window of a given size, for in-process GL tests.
#pragma once

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <string>

extern Display *gt_display;
extern Window gt_window;
extern GLXContext gt_context;

// Opens `display`, makes a mapped double-buffered RGBA window with a 16-bit depth buffer (the
// demo's own visual) and a direct context current on it. Also gives the demo's frame code this
// window's size and presents its frames with swap_test_window.
bool make_gl_context(const std::string &display, int width, int height);
void destroy_gl_context();
// glXSwapBuffers on the tests' own window.
void swap_test_window();

// Another context on the same window, made current: GL's initial state, as every window switch
// of the demo gets it. release_fresh_context makes the tests' own context current again and
// destroys the other one.
GLXContext make_fresh_context();
void release_fresh_context(GLXContext context);

// The back buffer's pixels, RGBA, bottom row first (as glReadPixels gives them).
std::string read_back_buffer(int width, int height);
