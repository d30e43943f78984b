// SPDX-License-Identifier: MIT
// The capture's pixel conversion with vector instructions gives the very bytes of the one that
// goes a pixel at a time: on random frames of sizes with and without a row's odd end, on extreme
// colours, and writing nothing past the frame.
#include <gtest/gtest.h>

#include "capture_convert.h"

#include <cstdint>
#include <random>
#include <vector>

namespace {

typedef void (*Convert)(const unsigned char *, int, int, unsigned char *);

const unsigned char guard = 0xa5;
const size_t guard_bytes = 64;

// Frame `rgba` through `convert` into a buffer with guard bytes after the frame's `size`; fails
// the test when any of them was written.
std::vector<unsigned char> converted(Convert convert, const std::vector<unsigned char> &rgba,
                                     int width, int height, size_t size) {
    std::vector<unsigned char> out(size + guard_bytes, guard);
    convert(rgba.data(), width, height, out.data());
    for (size_t i = size; i < out.size(); i++)
        if (out[i] != guard) {
            ADD_FAILURE() << width << "x" << height << ": written past the frame at " << i - size;
            break;
        }
    out.resize(size);
    return out;
}

// Where the two first differ, as "x,y of plane P", or empty when they are the same.
std::string first_difference(const std::vector<unsigned char> &a,
                             const std::vector<unsigned char> &b, int width, int height, bool yuv) {
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i] == b[i])
            continue;
        size_t luma = size_t(width) * height, chroma = size_t(width / 2) * (height / 2);
        if (!yuv)
            return std::to_string(i / 3 % width) + "," + std::to_string(i / 3 / width) + " of RGB";
        if (i < luma)
            return std::to_string(i % width) + "," + std::to_string(i / width) + " of Y";
        size_t c = (i - luma) % chroma;
        return std::to_string(c % (width / 2)) + "," + std::to_string(c / (width / 2)) +
               (i - luma < chroma ? " of Cb" : " of Cr");
    }
    return "";
}

// Both conversions of `rgba` by both routes, byte for byte.
void expect_same(const std::vector<unsigned char> &rgba, int width, int height,
                 const std::string &what) {
    size_t pixels = size_t(width) * height;
    if (width % 2 == 0 && height % 2 == 0) {
        size_t size = pixels + 2 * (size_t(width / 2) * (height / 2));
        auto fast = converted(frame_to_yuv420, rgba, width, height, size);
        auto plain = converted(frame_to_yuv420_scalar, rgba, width, height, size);
        EXPECT_EQ(first_difference(fast, plain, width, height, true), "")
            << what << " " << width << "x" << height << " as YUV";
    }
    auto fast = converted(frame_to_rgb, rgba, width, height, pixels * 3);
    auto plain = converted(frame_to_rgb_scalar, rgba, width, height, pixels * 3);
    EXPECT_EQ(first_difference(fast, plain, width, height, false), "")
        << what << " " << width << "x" << height << " as RGB";
}

// The bytes from a fixed seed (the engine's output is the same everywhere).
std::vector<unsigned char> random_frame(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> rgba(size_t(width) * height * 4);
    for (unsigned char &c : rgba)
        c = (unsigned char)(rng() & 0xff);
    return rgba;
}

// Every width up to three of the vector route's sixteen-pixel steps (every tail after none, one
// or two), then the capture's sizes and a few taller or odd ones; RGB takes any width.
TEST(CaptureConvert, RandomFramesSameAsOnePixelAtATime) {
    unsigned seed = 1;
    for (int width = 1; width <= 50; width++)
        expect_same(random_frame(width, 2, seed++), width, 2, "random");
    struct Size {
        int width, height;
    } sizes[] = {{18, 6}, {642, 482}, {640, 480}, {1920, 8}, {1922, 4}, {17, 3}, {35, 5}};
    for (const Size &s : sizes)
        expect_same(random_frame(s.width, s.height, seed++), s.width, s.height, "random");
}

TEST(CaptureConvert, ExtremeColoursSameAsOnePixelAtATime) {
    struct Colour {
        const char *name;
        unsigned char r, g, b, a;
    } colours[] = {
        {"black", 0, 0, 0, 0},      {"white", 255, 255, 255, 255}, {"red", 255, 0, 0, 255},
        {"green", 0, 255, 0, 255},  {"blue", 0, 0, 255, 255},      {"yellow", 255, 255, 0, 0},
        {"cyan", 0, 255, 255, 255}, {"magenta", 255, 0, 255, 255},
    };
    const int width = 50, height = 6;
    for (const Colour &c : colours) {
        std::vector<unsigned char> rgba;
        for (int i = 0; i < width * height; i++)
            rgba.insert(rgba.end(), {c.r, c.g, c.b, c.a});
        expect_same(rgba, width, height, c.name);
    }
    // Every channel of every pixel at 0 or 255: blocks that mix the extremes.
    std::mt19937 rng(7);
    std::vector<unsigned char> mixed(size_t(width) * height * 4);
    for (unsigned char &c : mixed)
        c = (rng() & 1) ? 255 : 0;
    expect_same(mixed, width, height, "mixed extremes");
}

// FNV-1a, to pin a frame's conversion in a few characters.
uint64_t fnv1a(const std::vector<unsigned char> &bytes) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

// Both routes could change together: the bytes of a random frame stay those of the captures
// made before, so that a new build's capture is the same file as the last one's.
TEST(CaptureConvert, RandomFrameGivesThePinnedBytes) {
    const int width = 642, height = 482;
    std::vector<unsigned char> rgba = random_frame(width, height, 24);
    size_t pixels = size_t(width) * height;
    std::vector<unsigned char> yuv(pixels * 3 / 2), rgb(pixels * 3);
    frame_to_yuv420(rgba.data(), width, height, yuv.data());
    frame_to_rgb(rgba.data(), width, height, rgb.data());
    EXPECT_EQ(fnv1a(yuv), 0xb3e9dcdab42f9e05ull);
    EXPECT_EQ(fnv1a(rgb), 0xff706660b9cb9dffull);
}

} // namespace
