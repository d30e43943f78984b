// SPDX-License-Identifier: MIT
// Effects: the distortion grid with its texture-coordinate functions, the procedural textures
// (checkerboard and XOR pattern) and the cube.
#include "loleffekter.h"

#include "png_load.h"

#include <GL/gl.h>
#include <cmath>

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

// The arguments of the coordinate functions are formed in single precision; the maths library
// then works on them in double.
static double dsin(float a) {
    return sin((double)a);
}

static double dcos(float a) {
    return cos((double)a);
}

static double dexp(float a) {
    return exp((double)a);
}

// The texture coordinate of lattice point (x, y). Products and sums of the maths results stay in
// double; only U and V are narrowed again before the halving.
void make_distortion(int x, int y, float *s, float *t, float phase, int type) {
    float X = x / 32.0;
    float Y = y / 32.0;
    float p = phase;
    double u, v;
    switch (type) {
    case 3:
        u = dexp(X) * dsin(Y + p);
        v = dexp(Y) * dsin(X - p);
        break;
    case 4:
        u = dsin(X) * dcos(Y + p) - dcos(X - p) * dsin(Y - p);
        v = dsin(X + p) * dcos(Y + p) + dcos(X) * dsin(Y + p);
        break;
    case 5:
        u = X + dsin(X) * dcos(X) * dsin(Y - p);
        v = Y + dsin(Y) * dcos(Y) * dsin(X + p);
        break;
    case 6:
        u = X + dsin(X) * dcos(X) * dsin(Y + p) * dcos(Y + p);
        v = Y + dsin(Y) * dcos(Y) * dsin(X - p) * dcos(X - p);
        break;
    case 7:
        u = X;
        v = dsin(X + p / 10);
        break;
    case 8:
        u = dsin(X + p) + dcos(X) + p;
        v = dcos(Y) - dcos(X - p) - p;
        break;
    default:
        // Type 2, and every type without a formula of its own: the undistorted picture, so that
        // s and t are always written.
        u = X;
        v = Y;
        break;
    }
    float U = u;
    float V = v;
    *s = U / 2;
    *t = V / 2;
}

// A size x size lattice of step x step cells around the origin, column by column, textured with
// a picture slot; the vertices stay put and only the texture coordinates move.
void draw_distortion(int size, float phase, int type, int step, int slot) {
    // A step below 1 would never leave the loops, and a slot outside the table has no texture to
    // bind: such a call does nothing at all, GL state included.
    if (step < 1 || slot < 0 || slot >= texture_slot_count)
        return;
    float half = size / 2.0;
    glBindTexture(GL_TEXTURE_2D, textures[slot].gl_name);
    glEnable(GL_TEXTURE_2D);
    glBegin(GL_QUADS);
    for (int i = 0; i < size; i += step) {
        for (int j = 0; j < size; j += step) {
            const int corners[4][2] = {{i, j}, {i, j + step}, {i + step, j + step}, {i + step, j}};
            for (const auto &corner : corners) {
                int a = corner[0];
                int b = corner[1];
                float s, t;
                make_distortion(a, b, &s, &t, phase, type);
                glTexCoord2f(s, t);
                glVertex3f(a - half, b - half, 0);
            }
        }
    }
    glEnd();
}

// The XOR pattern of the row times factor with the column, on the cube.
void draw_fractal(int factor) {
    unsigned char pixels[64 * 64 * 4];
    for (int r = 0; r < 64; r++) {
        for (int c = 0; c < 64; c++) {
            // Unsigned, so that the product wraps modulo 2^32 instead of overflowing.
            unsigned v = ((unsigned)r * (unsigned)factor) ^ (unsigned)c;
            unsigned char *texel = pixels + (r * 64 + c) * 4;
            texel[0] = texel[1] = texel[2] = (unsigned char)v;
            texel[3] = 255;
        }
    }
    // Nothing uses the previous procedural texture once dist_tex moves on, so it goes now
    // rather than piling up one object per call.
    glDeleteTextures(1, &dist_tex);
    upload_procedural(pixels);
    glBindTexture(GL_TEXTURE_2D, dist_tex);
    draw_cube();
}

// The cube with corners at +-1, one quad per face, each face carrying the whole texture.
void draw_cube() {
    static const float corners[6][4][3] = {
        {{-1, -1, 1}, {-1, 1, 1}, {1, 1, 1}, {1, -1, 1}},
        {{-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, {1, -1, -1}},
        {{-1, -1, 1}, {-1, -1, -1}, {-1, 1, -1}, {-1, 1, 1}},
        {{1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}},
        {{-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}},
        {{-1, -1, 1}, {1, -1, 1}, {1, -1, -1}, {-1, -1, -1}},
    };
    static const float texcoords[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    for (const auto &face : corners) {
        glBegin(GL_QUADS);
        for (int k = 0; k < 4; k++) {
            glTexCoord2f(texcoords[k][0], texcoords[k][1]);
            glVertex3f(face[k][0], face[k][1], face[k][2]);
        }
        glEnd();
    }
}
