// Effects: the distortion grid, the procedural textures and the cube.
#pragma once

void draw_distortion(int size, float phase, int type, int step, int slot);
void make_distortion(int x, int y, float *s, float *t, float phase, int type);
void make_texture();
void draw_fractal(int factor);
void draw_cube();
