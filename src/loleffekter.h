// SPDX-License-Identifier: MIT
// Effects: the distortion grid, the procedural textures and the cube.
//
// Promises: make_distortion is a pure function of its arguments (no GL, safe anywhere); the draw
// calls need a current context, bind what they draw with and leave colour, blending and matrices
// as the caller set them. A new effect is a function here that the timeline's table calls.
#pragma once

void draw_distortion(int size, float phase, int type, int step, int slot);
void make_distortion(int x, int y, float *s, float *t, float phase, int type);
void make_texture();
void draw_fractal(int factor);
void draw_cube();
