// SPDX-License-Identifier: MIT
// The built pictures through the demo's own loader: each lands in its slot with the intended
// format and size, GL holds exactly the file's pixels, and the pictures fit how they are seen.
#include <gtest/gtest.h>

#include "glcontext.h"
#include "loleffekter.h"
#include "png_load.h"

#include <GL/gl.h>
#include <png.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::string picture_dir = std::string(PLOVIKA_DEMO_DIR) + "/pictures/";

struct Expected {
    const char *name;
    int slot;
    GLenum format;
    int width, height;
} const expected[] = {
    {"lol", 0, GL_LUMINANCE, 16, 16}, {"back", 1, GL_RGB, 512, 256},
    {"test", 2, GL_RGB, 256, 256},    {"scroll", 3, GL_RGB, 2048, 512},
    {"lolsex", 4, GL_RGB, 512, 512},  {"error", 5, GL_RGB, 256, 64},
};

// Every picture of the demo's table has its format and size above, in its own slot.
TEST(AssetPictureTable, EveryPictureHasItsExpectations) {
    for (const PictureAsset &p : pictures) {
        const Expected *found = nullptr;
        for (const Expected &e : expected)
            if (std::string("pictures/") + e.name + ".png" == p.path)
                found = &e;
        ASSERT_NE(found, nullptr) << p.path << " has no expected format and size here";
        EXPECT_EQ(found->slot, p.slot) << p.path;
    }
    EXPECT_EQ(sizeof expected / sizeof expected[0], size_t(picture_count));
}

// The file's pixels decoded by libpng on its own, without any transformation.
std::vector<unsigned char> file_pixels(const std::string &path, int ch) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return {};
    img.format = ch == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
    std::vector<unsigned char> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr))
        return {};
    return px;
}

// What GL holds for the slot's texture, rows top first as uploaded.
std::vector<unsigned char> texture_pixels(const Expected &e) {
    std::vector<unsigned char> px(size_t(e.width) * e.height * format_channels(e.format));
    glBindTexture(GL_TEXTURE_2D, textures[e.slot].gl_name);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, e.format, GL_UNSIGNED_BYTE, px.data());
    return px;
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

class AssetPictures : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The checkerboard comes first, as in the demo.
        make_texture();
        auto start = std::chrono::steady_clock::now();
        for (const Expected &e : expected)
            load_tex((picture_dir + e.name + ".png").c_str(), e.slot);
        printf("decoded and uploaded, each picture on its own: %.1f ms\n", ms_since(start));
    }
};

} // namespace

TEST_F(AssetPictures, LoadIntoTheirSlotsWithFormatAndSize) {
    for (const Expected &e : expected) {
        const TextureSlot &s = textures[e.slot];
        EXPECT_EQ(s.format, e.format) << e.name;
        EXPECT_EQ(s.width, e.width) << e.name;
        EXPECT_EQ(s.height, e.height) << e.name;
        // Sides powers of two, for GL implementations that take nothing else.
        EXPECT_EQ(e.width & (e.width - 1), 0) << e.name;
        EXPECT_EQ(e.height & (e.height - 1), 0) << e.name;
        ASSERT_TRUE(glIsTexture(s.gl_name)) << e.name;
        glBindTexture(GL_TEXTURE_2D, s.gl_name);
        GLint w = 0, h = 0, internal = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &internal);
        EXPECT_EQ(w, e.width) << e.name;
        EXPECT_EQ(h, e.height) << e.name;
        EXPECT_EQ((GLenum)internal, e.format) << e.name;
    }
}

// No gamma or colour-space chunk re-maps the colours on the way in: GL holds the file's bytes.
TEST_F(AssetPictures, TexturesHoldTheFilesPixels) {
    for (const Expected &e : expected) {
        std::vector<unsigned char> file =
            file_pixels(picture_dir + e.name + ".png", format_channels(e.format));
        ASSERT_EQ(file.size(), size_t(e.width) * e.height * format_channels(e.format)) << e.name;
        EXPECT_TRUE(texture_pixels(e) == file) << e.name;
    }
}

// The grid repeats the texture: across its wrapped edges it changes no more than between any
// two neighbouring columns or rows inside.
TEST_F(AssetPictures, GridTextureTiles) {
    const Expected &e = expected[2];
    std::vector<unsigned char> px = texture_pixels(e);
    auto at = [&](int x, int y, int c) { return (int)px[(size_t(y) * e.width + x) * 3 + c]; };
    auto column_step = [&](int x0, int x1) {
        long sum = 0;
        for (int y = 0; y < e.height; y++)
            for (int c = 0; c < 3; c++)
                sum += std::abs(at(x0, y, c) - at(x1, y, c));
        return sum;
    };
    auto row_step = [&](int y0, int y1) {
        long sum = 0;
        for (int x = 0; x < e.width; x++)
            for (int c = 0; c < 3; c++)
                sum += std::abs(at(x, y0, c) - at(x, y1, c));
        return sum;
    };
    long inner_x = 0, inner_y = 0;
    for (int i = 0; i + 1 < e.width; i++)
        inner_x = std::max(inner_x, column_step(i, i + 1));
    for (int i = 0; i + 1 < e.height; i++)
        inner_y = std::max(inner_y, row_step(i, i + 1));
    EXPECT_LE(column_step(e.width - 1, 0), inner_x);
    EXPECT_LE(row_step(e.height - 1, 0), inner_y);
}

// The banner's quad is 4 units tall with its centre 0.4 above the eye line, 4 units in front of
// it, under a 40 degree field of view: the screen shows only a band of its rows. Everything
// drawn on it (anything not black) lies inside that band, so no letter is cut off.
TEST_F(AssetPictures, BannerLetteringLiesInTheVisibleRows) {
    const Expected &e = expected[3];
    std::vector<unsigned char> px = texture_pixels(e);
    double half_view = 4 * std::tan(20 * M_PI / 180);
    int first = (int)std::ceil((2 - (half_view - 0.4)) / 4 * e.height);
    int last = (int)std::floor((2 + half_view + 0.4) / 4 * e.height) - 1;
    int top = e.height, bottom = -1;
    for (int y = 0; y < e.height; y++)
        for (int x = 0; x < e.width * 3; x++)
            if (px[size_t(y) * e.width * 3 + x] > 8) {
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    EXPECT_GE(top, first);
    EXPECT_LE(bottom, last);
    // And it does carry something across most of that band.
    EXPECT_LT(top, first + (last - first) / 4);
    EXPECT_GT(bottom, last - (last - first) / 4);
}

// Decoded once ahead, as the demo does at start-up, the pictures go into every new context by
// upload alone and come out as they did when each was decoded for its own load.
TEST_F(AssetPictures, DecodedAheadTheyUploadTheSameIntoEveryContext) {
    std::vector<std::string> names;
    std::vector<const char *> paths;
    std::vector<std::vector<unsigned char>> want;
    for (const Expected &e : expected) {
        names.push_back(picture_dir + e.name + ".png");
        want.push_back(texture_pixels(e));
    }
    for (const std::string &n : names)
        paths.push_back(n.c_str());

    volatile sig_atomic_t stop = 0;
    auto start = std::chrono::steady_clock::now();
    start_picture_decoding(paths.data(), int(paths.size()));
    ASSERT_EQ(wait_for_pictures(&stop), 1);
    printf("decoded ahead, all %d: %.1f ms\n", picture_count, ms_since(start));

    for (int context = 0; context < 3; context++) {
        // The last round goes back to the tests' own context, so that the slots name textures
        // that exist for whatever test comes next.
        GLXContext fresh = context < 2 ? make_fresh_context() : nullptr;
        if (context < 2) {
            ASSERT_NE(fresh, nullptr);
        }
        make_texture();
        start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < paths.size(); i++)
            load_tex(paths[i], expected[i].slot);
        glFinish();
        printf("uploaded from the cache into context %d: %.1f ms\n", context, ms_since(start));
        for (size_t i = 0; i < paths.size(); i++) {
            const Expected &e = expected[i];
            EXPECT_EQ(textures[e.slot].format, e.format) << e.name;
            EXPECT_EQ(textures[e.slot].width, e.width) << e.name;
            EXPECT_EQ(textures[e.slot].height, e.height) << e.name;
            EXPECT_TRUE(texture_pixels(e) == want[i]) << e.name << " in context " << context;
        }
        if (fresh)
            release_fresh_context(fresh);
    }
}
