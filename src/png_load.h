// Pictures: the table of texture slots and the decoding of PNG files into it.
#pragma once

#include <GL/gl.h>

struct TextureSlot {
    GLuint gl_name;
    GLenum format;
    int width;
    int height;
    unsigned char *pixels;
};

extern TextureSlot textures[6];

int load_tex(const char *path, int index);
int loadPngTex(TextureSlot *slot, const char *path, int index);
