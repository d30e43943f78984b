// Effects: the distortion grid with its texture-coordinate functions, the procedural textures
// (checkerboard and XOR pattern) and the cube.
#include "loleffekter.h"

#include <GL/gl.h>

// The texture last made by a procedural generator in the current context.
static GLuint dist_tex;

// Every procedural texture goes up the same way: tightly packed RGBA rows, repeating, nearest
// filtering, one level. The alignment of 1 stays set, and the picture uploads rely on it.
static void upload_procedural(const unsigned char *pixels) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glGenTextures(1, &dist_tex);
    glBindTexture(GL_TEXTURE_2D, dist_tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
}

// 8x8 cells of black and 248-grey: 8 * 255 keeps only its low byte.
void make_texture() {
    unsigned char pixels[64 * 64 * 4];
    for (int r = 0; r < 64; r++) {
        for (int c = 0; c < 64; c++) {
            int v = ((r & 8) ^ (c & 8)) * 255;
            unsigned char *texel = pixels + (r * 64 + c) * 4;
            texel[0] = texel[1] = texel[2] = (unsigned char)v;
            texel[3] = 255;
        }
    }
    upload_procedural(pixels);
}

void draw_distortion(int, float, int, int, int) {}
void make_distortion(int, int, float *, float *, float, int) {}
void draw_fractal(int) {}
void draw_cube() {}
