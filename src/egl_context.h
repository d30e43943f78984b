// SPDX-License-Identifier: MIT
// Offscreen OpenGL without any display: an EGL context on Mesa's surfaceless platform drawing
// into a framebuffer object, for the offline capture.
#pragma once

// Makes a desktop GL (compatibility) context current with a framebuffer object of width x
// height bound for drawing and reading: RGBA8 colour and a 24-bit depth buffer. False after one
// line on standard error when there is no way to get one.
bool egl_open(int width, int height);
void egl_close();
