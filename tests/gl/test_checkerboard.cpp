// SPDX-License-Identifier: MIT
// The procedural checkerboard as GL holds it after make_texture.
#include <gtest/gtest.h>

#include "loleffekter.h"

#include <GL/gl.h>

#include <vector>

namespace {

// A query that GL rejects writes nothing, so a failed one comes back as -1 instead of an
// indeterminate value.
GLint integer(GLenum pname) {
    GLint v = -1;
    glGetIntegerv(pname, &v);
    return v;
}

// Asks about whichever texture is bound, so it has to run while the texture under test is still
// bound.
GLint tex_param(GLenum pname) {
    GLint v = -1;
    glGetTexParameteriv(GL_TEXTURE_2D, pname, &v);
    return v;
}

GLint level_param(int level, GLenum pname) {
    GLint v = -1;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, level, pname, &v);
    return v;
}

// The size must be that of level 0 of the bound texture, since glGetTexImage writes the whole
// level without knowing the buffer's length. Pack alignment 1 keeps rows unpadded for any width.
std::vector<unsigned char> read_rgba(int w, int h) {
    std::vector<unsigned char> texels(size_t(w) * h * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    return texels;
}

TEST(Checkerboard, LeavesItsTextureBoundAndTheUnpackAlignmentAtOne) {
    // Both start from values other than the ones expected below, so state left by an earlier test
    // cannot make the checks pass.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
    make_texture();
    GLint name = integer(GL_TEXTURE_BINDING_2D);
    EXPECT_NE(name, 0);
    EXPECT_TRUE(glIsTexture(GLuint(name)));
    EXPECT_EQ(integer(GL_UNPACK_ALIGNMENT), 1);
    EXPECT_EQ(tex_param(GL_TEXTURE_WRAP_S), GL_REPEAT);
    EXPECT_EQ(tex_param(GL_TEXTURE_WRAP_T), GL_REPEAT);
    EXPECT_EQ(tex_param(GL_TEXTURE_MAG_FILTER), GL_NEAREST);
    EXPECT_EQ(tex_param(GL_TEXTURE_MIN_FILTER), GL_NEAREST);
    EXPECT_EQ(level_param(0, GL_TEXTURE_WIDTH), 64);
    EXPECT_EQ(level_param(0, GL_TEXTURE_HEIGHT), 64);
    EXPECT_EQ(level_param(0, GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA);
    // A level that was never specified reports width 0.
    EXPECT_EQ(level_param(1, GL_TEXTURE_WIDTH), 0) << "only level 0 is made";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// Cells of 8x8 texels; bit 3 of the row against bit 3 of the column picks black or light, and
// the light grey is the low byte of 8 * 255, 248.
TEST(Checkerboard, TexelsAreEightByEightCellsOfBlackAnd248) {
    make_texture();
    std::vector<unsigned char> texels = read_rgba(64, 64);
    int wrong = 0;
    for (int r = 0; r < 64; r++) {
        for (int c = 0; c < 64; c++) {
            // Row 15, column 16 lies in cell (1, 2): 1 differs from 0, so 248.
            unsigned char grey = ((r / 8) % 2 != (c / 8) % 2) ? 248 : 0;
            const unsigned char *t = &texels[size_t(r * 64 + c) * 4];
            bool ok = t[0] == grey && t[1] == grey && t[2] == grey && t[3] == 255;
            // Every bad texel is counted, but only the first five are printed.
            if (!ok && wrong++ < 5)
                ADD_FAILURE() << "texel (" << r << ", " << c << ") is " << int(t[0]) << " "
                              << int(t[1]) << " " << int(t[2]) << " " << int(t[3]);
        }
    }
    EXPECT_EQ(wrong, 0);

    // Literal values check the formula above independently, on both sides of cell edges and at the
    // far corner.
    struct {
        int r, c, grey;
    } spots[] = {{0, 0, 0}, {0, 8, 248}, {8, 0, 248}, {8, 8, 0}, {15, 16, 248}, {63, 63, 0}};
    for (auto s : spots)
        EXPECT_EQ(texels[size_t(s.r * 64 + s.c) * 4], s.grey) << s.r << ", " << s.c;
}

} // namespace
