// SPDX-License-Identifier: MIT
// Pictures decoded anew while the demo runs: a changed file comes to its slot's texture on the
// next upload and to every later context, a file that fails keeps the old picture with one line,
// and the upload leaves the frames' texture binding as it was.
#include <gtest/gtest.h>

#include "glcontext.h"
#include "png_bytes.h"
#include "png_load.h"
#include "proc.h"

#include <GL/gl.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace {

// A w x h RGB picture of one colour.
std::string plain(int w, int h, unsigned char r, unsigned char g, unsigned char b) {
    std::string rows;
    for (int y = 0; y < h; y++) {
        rows += '\0';
        for (int x = 0; x < w; x++)
            rows += {char(r), char(g), char(b)};
    }
    return png_file(w, h, 2, rows);
}

// The first texel and the size of a slot's texture in the current context.
struct Texel {
    GLint width = -1, height = -1;
    unsigned rgb = 0;
};

Texel texel_of(int slot) {
    Texel t;
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, textures[slot].gl_name);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &t.width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &t.height);
    if (t.width > 0 && t.height > 0) {
        std::vector<unsigned char> px(size_t(t.width) * t.height * 3);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, px.data());
        t.rgb = unsigned(px[0]) << 16 | unsigned(px[1]) << 8 | px[2];
    }
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    return t;
}

// Uploads until `count` pictures have come, or gives up after a few seconds.
int upload_until(int count) {
    int got = 0;
    wait_until([&] { return (got += upload_reloaded_pictures()) >= count; }, 5);
    return got;
}

TEST(PictureReload, ChangedPicturesComeToTheirSlotsAndFailuresKeepTheOld) {
    ScratchDir dir("picture-reload");
    const std::string first = dir.path + "/first.png", second = dir.path + "/second.png";
    ASSERT_TRUE(write_file(first, plain(4, 4, 200, 0, 0)));
    ASSERT_TRUE(write_file(second, plain(8, 2, 0, 200, 0)));
    const char *paths[] = {first.c_str(), second.c_str()};
    keep_picture_thread();
    start_picture_decoding(paths, 2);
    volatile sig_atomic_t stop = 0;
    ASSERT_EQ(wait_for_pictures(&stop), 1);
    load_tex(first.c_str(), 3);
    load_tex(second.c_str(), 4);
    ASSERT_EQ(texel_of(3).rgb, 0xc80000u);
    EXPECT_EQ(upload_reloaded_pictures(), 0) << "nothing was asked for";

    // Another size and colour, written in place.
    ASSERT_TRUE(write_file(first, plain(16, 8, 0, 0, 200)));
    reload_picture(first.c_str());
    GLuint other = 0;
    glGenTextures(1, &other);
    glBindTexture(GL_TEXTURE_2D, other);
    ASSERT_EQ(upload_until(1), 1);
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(GLuint(bound), other) << "the frames' binding moved";
    Texel t = texel_of(3);
    EXPECT_EQ(t.rgb, 0x0000c8u);
    EXPECT_EQ(t.width, 16);
    EXPECT_EQ(t.height, 8);
    EXPECT_EQ(textures[3].width, 16);
    EXPECT_EQ(textures[3].pixels, nullptr);

    // A damaged file for the first, then a good one for the second: the thread takes them in
    // turn, so once the second has come the first has been tried.
    std::string damaged = plain(4, 4, 9, 9, 9);
    damaged.resize(damaged.size() / 2);
    ASSERT_TRUE(write_file(first, damaged));
    ASSERT_TRUE(write_file(second, plain(8, 2, 50, 60, 70)));
    std::string err = stderr_of([&] {
        reload_picture(first.c_str());
        reload_picture(second.c_str());
        EXPECT_EQ(upload_until(1), 1);
    });
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("Could not load picture " + first, 0), 0u) << err;
    EXPECT_EQ(texel_of(3).rgb, 0x0000c8u) << "a failed picture must keep the old one";
    EXPECT_EQ(texel_of(4).rgb, 0x323c46u);

    // A new context (a window switch) gets the new pictures from the cache, the file unread.
    ASSERT_EQ(unlink(first.c_str()), 0);
    GLXContext fresh = make_fresh_context();
    ASSERT_NE(fresh, nullptr);
    err = stderr_of([&] { load_tex(first.c_str(), 3); });
    EXPECT_EQ(err, "");
    t = texel_of(3);
    EXPECT_EQ(t.rgb, 0x0000c8u);
    EXPECT_EQ(t.width, 16);
    release_fresh_context(fresh);
}

} // namespace
