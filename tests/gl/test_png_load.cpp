// SPDX-License-Identifier: MIT
// Pictures written here with libpng's own writer, loaded into texture slots and read back from GL.
#include <gtest/gtest.h>

#include "glcontext.h"
#include "loleffekter.h"
#include "png_bytes.h"
#include "png_kinds.h"
#include "png_load.h"
#include "proc.h"
#include "png_write.h"

#include <GL/gl.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/common_interface_defs.h>
// Sanitizer reports keep going to the real standard error while a test captures fd 2.
static const int report_fd = [] {
    int fd = dup(2);
    __sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(fd)));
    return fd;
}();
#endif

namespace {

// What an 8-bit decode of the picture holds: sub-byte grey scaled to 0..255, palette looked up,
// tRNS turned into an alpha of 0 (exact match) or 255, 16-bit samples cut to their high byte.
struct Decoded {
    GLenum format;
    int channels;
    std::vector<int> bytes;     // one per channel, alpha included, before gamma
    std::vector<double> linear; // the same samples on a 0..1 scale at the file's full depth
    std::vector<bool> is_alpha;
};

Decoded expected_decode(const Picture &p) {
    Decoded d;
    bool alpha = false;
    switch (p.color_type) {
    case PNG_COLOR_TYPE_GRAY:
        d.format = p.has_trans ? GL_LUMINANCE_ALPHA : GL_LUMINANCE;
        alpha = p.has_trans;
        break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        d.format = GL_LUMINANCE_ALPHA;
        break;
    case PNG_COLOR_TYPE_RGB:
        d.format = p.has_trans ? GL_RGBA : GL_RGB;
        alpha = p.has_trans;
        break;
    case PNG_COLOR_TYPE_PALETTE:
        d.format = p.palette_alpha.empty() ? GL_RGB : GL_RGBA;
        break;
    default:
        d.format = GL_RGBA;
    }
    int fch = png_channels(p.color_type);
    double max = double((1u << p.bit_depth) - 1);
    for (int r = 0; r < p.height; r++) {
        for (int c = 0; c < p.width; c++) {
            auto push = [&](int byte, double linear, bool a) {
                d.bytes.push_back(byte);
                d.linear.push_back(linear);
                d.is_alpha.push_back(a);
            };
            auto push_sample = [&](unsigned v, bool a) {
                push(p.bit_depth == 16 ? int(v >> 8) : int(v * 255 / unsigned(max)), v / max, a);
            };
            auto push_byte = [&](int v, bool a) { push(v, v / 255.0, a); };
            if (p.color_type == PNG_COLOR_TYPE_PALETTE) {
                unsigned idx = sample(p, r, c, 0);
                push_byte(p.palette[idx].red, false);
                push_byte(p.palette[idx].green, false);
                push_byte(p.palette[idx].blue, false);
                if (!p.palette_alpha.empty())
                    push_byte(idx < p.palette_alpha.size() ? p.palette_alpha[idx] : 255, true);
                continue;
            }
            bool colour_chans =
                p.color_type == PNG_COLOR_TYPE_RGB || p.color_type == PNG_COLOR_TYPE_RGB_ALPHA;
            int colours = colour_chans ? 3 : 1;
            for (int ch = 0; ch < fch; ch++)
                push_sample(sample(p, r, c, ch), ch >= colours);
            if (alpha) {
                bool match = colours == 1 ? sample(p, r, c, 0) == p.trans.gray
                                          : sample(p, r, c, 0) == p.trans.red &&
                                                sample(p, r, c, 1) == p.trans.green &&
                                                sample(p, r, c, 2) == p.trans.blue;
                push_byte(match ? 0 : 255, true);
            }
        }
    }
    d.channels = int(d.bytes.size() / (size_t(p.width) * p.height));
    return d;
}

// A screen gamma of 1 against the file's gAMA raises colour samples (never alpha) to the power
// 1 / file gamma. The file stores the gamma in units of 1/100000.
std::vector<int> expected_bytes(const Picture &p) {
    Decoded d = expected_decode(p);
    double g = p.gamma > 0 ? std::floor(p.gamma * 100000 + 0.5) / 100000 : 1.0;
    std::vector<int> out = d.bytes;
    if (g == 1.0)
        return out;
    for (size_t i = 0; i < out.size(); i++) {
        if (!d.is_alpha[i])
            out[i] = int(std::floor(255.0 * std::pow(d.linear[i], 1.0 / g) + 0.5));
    }
    return out;
}

GLint level_param(GLenum pname) {
    GLint v = -1;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, pname, &v);
    return v;
}

GLint tex_param(GLenum pname) {
    GLint v = -1;
    glGetTexParameteriv(GL_TEXTURE_2D, pname, &v);
    return v;
}

GLint bound_texture() {
    GLint name = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    return name;
}

// Level 0 of the bound texture, tightly packed, in `format`.
std::vector<unsigned char> read_texture(GLenum format) {
    int w = level_param(GL_TEXTURE_WIDTH), h = level_param(GL_TEXTURE_HEIGHT);
    std::vector<unsigned char> texels(size_t(w) * h * format_channels(format) + 1, 0xAB);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, format, GL_UNSIGNED_BYTE, texels.data());
    EXPECT_EQ(texels.back(), 0xAB) << "read back more than the texture's size";
    texels.pop_back();
    return texels;
}

void expect_slot_texture_parameters(GLuint name) {
    EXPECT_NE(name, 666u);
    EXPECT_TRUE(glIsTexture(name));
    EXPECT_EQ(bound_texture(), GLint(name));
    EXPECT_EQ(tex_param(GL_TEXTURE_WRAP_S), GL_REPEAT);
    EXPECT_EQ(tex_param(GL_TEXTURE_WRAP_T), GL_REPEAT);
    EXPECT_EQ(tex_param(GL_TEXTURE_MAG_FILTER), GL_NEAREST);
    EXPECT_EQ(tex_param(GL_TEXTURE_MIN_FILTER), GL_NEAREST);
}

bool gl_takes_any_size() {
    int major = 0;
    sscanf((const char *)glGetString(GL_VERSION), "%d", &major);
    std::istringstream ext((const char *)glGetString(GL_EXTENSIONS));
    std::string name;
    while (ext >> name) {
        if (name == "GL_ARB_texture_non_power_of_two")
            return true;
    }
    return major >= 2;
}

class PngLoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The demo makes the checkerboard first, which leaves the unpack alignment at 1.
        make_texture();
        dir = new std::string(scratch_dir("png-load"));
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(*dir);
        delete dir;
    }
    static std::string path(const std::string &name) {
        return *dir + "/" + name;
    }
    static std::string *dir;
};
std::string *PngLoad::dir;

struct Case {
    const char *name;
    int color_type;
    int bit_depth;
    int width, height;
    bool interlaced;
    int palette_entries; // palette pictures
    int palette_alpha;   // tRNS entries of a palette picture, -1 for no tRNS
    bool trans;          // tRNS on a grey or RGB picture
    double gamma;
};

const Case cases[] = {
    {"grey1", PNG_COLOR_TYPE_GRAY, 1, 5, 3, false, 0, -1, false, 0},
    {"grey2", PNG_COLOR_TYPE_GRAY, 2, 5, 3, false, 0, -1, false, 0},
    {"grey4", PNG_COLOR_TYPE_GRAY, 4, 5, 3, false, 0, -1, false, 0},
    {"grey8", PNG_COLOR_TYPE_GRAY, 8, 5, 3, false, 0, -1, false, 0},
    {"grey16", PNG_COLOR_TYPE_GRAY, 16, 5, 3, false, 0, -1, false, 0},
    {"grey2_trns", PNG_COLOR_TYPE_GRAY, 2, 5, 3, false, 0, -1, true, 0},
    {"grey8_trns", PNG_COLOR_TYPE_GRAY, 8, 5, 3, false, 0, -1, true, 0},
    {"grey16_trns", PNG_COLOR_TYPE_GRAY, 16, 5, 3, false, 0, -1, true, 0},
    {"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, 5, 3, false, 0, -1, false, 0},
    {"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 5, 3, false, 0, -1, false, 0},
    {"rgb8", PNG_COLOR_TYPE_RGB, 8, 5, 3, false, 0, -1, false, 0},
    {"rgb8_square", PNG_COLOR_TYPE_RGB, 8, 8, 8, false, 0, -1, false, 0},
    {"rgb16", PNG_COLOR_TYPE_RGB, 16, 5, 3, false, 0, -1, false, 0},
    {"rgb8_trns", PNG_COLOR_TYPE_RGB, 8, 5, 3, false, 0, -1, true, 0},
    {"rgb16_trns", PNG_COLOR_TYPE_RGB, 16, 5, 3, false, 0, -1, true, 0},
    {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, 5, 3, false, 0, -1, false, 0},
    {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, 5, 3, false, 0, -1, false, 0},
    {"palette1", PNG_COLOR_TYPE_PALETTE, 1, 5, 3, false, 2, -1, false, 0},
    {"palette2", PNG_COLOR_TYPE_PALETTE, 2, 5, 3, false, 4, -1, false, 0},
    {"palette4", PNG_COLOR_TYPE_PALETTE, 4, 5, 3, false, 16, -1, false, 0},
    {"palette8", PNG_COLOR_TYPE_PALETTE, 8, 5, 3, false, 200, -1, false, 0},
    {"palette4_trns_short", PNG_COLOR_TYPE_PALETTE, 4, 5, 3, false, 16, 5, false, 0},
    {"palette8_trns", PNG_COLOR_TYPE_PALETTE, 8, 5, 3, false, 200, 200, false, 0},
    {"grey1_interlaced", PNG_COLOR_TYPE_GRAY, 1, 13, 11, true, 0, -1, false, 0},
    {"palette2_interlaced", PNG_COLOR_TYPE_PALETTE, 2, 13, 11, true, 4, 3, false, 0},
    {"rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, 13, 11, true, 0, -1, false, 0},
    {"rgba16_interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, 13, 11, true, 0, -1, false, 0},
    {"rgb8_gamma_1_over_2_2", PNG_COLOR_TYPE_RGB, 8, 5, 3, false, 0, -1, false, 1 / 2.2},
    {"rgb8_gamma_1", PNG_COLOR_TYPE_RGB, 8, 5, 3, false, 0, -1, false, 1.0},
    {"grey8_gamma_1_over_2_2", PNG_COLOR_TYPE_GRAY, 8, 5, 3, false, 0, -1, false, 1 / 2.2},
    {"rgba8_gamma_1_over_2_2", PNG_COLOR_TYPE_RGB_ALPHA, 8, 5, 3, false, 0, -1, false, 1 / 2.2},
    {"rgb16_gamma_1_over_2_2", PNG_COLOR_TYPE_RGB, 16, 5, 3, false, 0, -1, false, 1 / 2.2},
    {"palette8_gamma_1_over_2_2", PNG_COLOR_TYPE_PALETTE, 8, 5, 3, false, 200, -1, false, 1 / 2.2},
};

Picture make_picture(const Case &c) {
    Picture p;
    p.color_type = c.color_type;
    p.bit_depth = c.bit_depth;
    p.width = c.width;
    p.height = c.height;
    p.interlaced = c.interlaced;
    p.gamma = c.gamma;
    if (c.palette_entries)
        make_palette(p, c.palette_entries);
    for (int i = 0; i < c.palette_alpha; i++)
        p.palette_alpha.push_back(png_byte(i * 50 % 256));
    fill_samples(p);
    if (c.trans) {
        // The transparent colour is the one of pixel (1, 2), so at least one pixel matches.
        p.has_trans = true;
        p.trans.gray = png_uint_16(sample(p, 1, 2, 0));
        if (c.color_type == PNG_COLOR_TYPE_RGB) {
            p.trans.red = png_uint_16(sample(p, 1, 2, 0));
            p.trans.green = png_uint_16(sample(p, 1, 2, 1));
            p.trans.blue = png_uint_16(sample(p, 1, 2, 2));
        }
    }
    return p;
}

TEST_F(PngLoad, EveryColourTypeAndDepthUploadsItsDecodedBytes) {
    const int slot = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Picture p = make_picture(c);
        std::string file = path(std::string(c.name) + ".png");
        ASSERT_TRUE(write_png(file, p));
        Decoded d = expected_decode(p);
        std::vector<int> want = expected_bytes(p);
        int tolerance = c.gamma > 0 && c.gamma != 1.0 ? 1 : 0;

        int result = -1;
        std::string err = stderr_of([&] { result = load_tex(file.c_str(), slot); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, "");

        const TextureSlot &s = textures[slot];
        EXPECT_EQ(s.format, d.format);
        EXPECT_EQ(s.width, p.width);
        EXPECT_EQ(s.height, p.height);
        EXPECT_EQ(s.pixels, nullptr);
        expect_slot_texture_parameters(s.gl_name);
        EXPECT_EQ(level_param(GL_TEXTURE_WIDTH), p.width);
        EXPECT_EQ(level_param(GL_TEXTURE_HEIGHT), p.height);
        EXPECT_EQ(level_param(GL_TEXTURE_INTERNAL_FORMAT), GLint(d.format));

        // Texture row t = 0 comes first, and must be the picture's top row.
        std::vector<unsigned char> got = read_texture(d.format);
        ASSERT_EQ(got.size(), want.size());
        int bad = 0;
        for (size_t i = 0; i < got.size(); i++) {
            if (std::abs(int(got[i]) - want[i]) > tolerance && bad++ < 8)
                ADD_FAILURE() << "byte " << i << " (row " << i / (size_t(p.width) * d.channels)
                              << "): got " << int(got[i]) << ", want " << want[i];
        }
        EXPECT_EQ(bad, 0);
    }
}

TEST_F(PngLoad, GammaOfOneOverTwoPointTwoDarkensMidTonesAndOneChangesNothing) {
    // Mid-tone 128 under exponent 2.2 comes out as 255 * (128/255)^2.2 = 56.
    Picture p;
    p.color_type = PNG_COLOR_TYPE_GRAY;
    p.width = 4;
    p.height = 1;
    p.samples = {0, 64, 128, 255};
    std::vector<std::vector<unsigned char>> got;
    for (double g : {0.0, 1.0, 1 / 2.2}) {
        p.gamma = g;
        std::string file = path("mid_" + std::to_string(g) + ".png");
        ASSERT_TRUE(write_png(file, p));
        load_tex(file.c_str(), 2);
        got.push_back(read_texture(GL_LUMINANCE));
    }
    EXPECT_EQ(got[0], (std::vector<unsigned char>{0, 64, 128, 255}));
    EXPECT_EQ(got[1], got[0]);
    ASSERT_EQ(got[2].size(), 4u);
    EXPECT_EQ(got[2][0], 0);
    EXPECT_NEAR(got[2][1], 12, 1);
    EXPECT_NEAR(got[2][2], 56, 1);
    EXPECT_EQ(got[2][3], 255);
}

// A file that cannot be read leaves a fresh texture without an image, with the format the slot
// had before, and exactly one line naming it: nothing of libpng's own, and nothing that waits on
// a file that never ends or never comes.
TEST_F(PngLoad, UnreadableFilesGiveAFreshNameWithoutAnImageAndOneLine) {
    std::string good = path("before.png");
    Picture p;
    p.color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
    p.width = p.height = 2;
    fill_samples(p);
    ASSERT_TRUE(write_png(good, p));
    std::string good_bytes = read_file(good);
    ASSERT_GT(good_bytes.size(), 33u);

    std::string not_png = path("not_a_picture.png");
    ASSERT_TRUE(write_file(not_png, "This file holds text, not a picture.\n"));
    std::string empty = path("empty.png");
    ASSERT_TRUE(write_file(empty, ""));
    // An open that fails for another reason than a missing file: a path through a file.
    std::string through_file = path("empty.png/picture.png");
    // Cut in the middle of the header chunk.
    std::string cut_header = path("cut_header.png");
    ASSERT_TRUE(write_file(cut_header, good_bytes.substr(0, 20)));
    // The header's CRC no longer matches (libpng's own handler would say so).
    std::string bad_crc = path("bad_header_crc.png");
    std::string damaged = good_bytes;
    damaged[29] ^= 0x55;
    ASSERT_TRUE(write_file(bad_crc, damaged));
    // A well-formed header chunk with a bit depth that PNG does not have.
    std::string bad_depth = path("bad_depth.png");
    ASSERT_TRUE(write_file(bad_depth, png_signature + png_ihdr(2, 2, 3, PNG_COLOR_TYPE_RGB) +
                                          good_bytes.substr(33)));
    // Neither ever gives an end of file, nor a PNG: a FIFO that nobody writes, and a device.
    std::string fifo = path("fifo.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string dir_path = path("directory.png");
    ASSERT_EQ(mkdir(dir_path.c_str(), 0700), 0);

    // Sides over the largest taken, refused before any pixel is decoded: a header that claims
    // 30000x30000 in a file of a few bytes, and a real picture one pixel too wide.
    GLint gl_largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &gl_largest);
    const int limit = std::min(8192, int(gl_largest));
    std::string huge_header = path("huge_header.png");
    ASSERT_TRUE(write_file(huge_header, png_file(30000, 30000, PNG_COLOR_TYPE_RGB, "")));
    std::string too_wide = path("too_wide.png");
    ASSERT_TRUE(write_file(too_wide, png_file(limit + 1, 2, PNG_COLOR_TYPE_GRAY,
                                              std::string(2 * size_t(limit + 2), '\x40'))));

    auto because = [](const std::string &f, const std::string &why) {
        return "Could not load picture " + f + ": " + why + "\n";
    };
    auto sized = [&](const std::string &f, int w, int h) {
        return because(f, "too large (" + std::to_string(w) + "×" + std::to_string(h) +
                              ", more than " + std::to_string(limit) + " on a side)");
    };
    auto irregular = [&](const std::string &f) { return because(f, "not a regular file"); };
    std::string missing = path("no_such_picture.png");
    struct Bad {
        const char *what;
        std::string file;
        bool slot_loaded_before;
        std::string stderr_text;
    } bad[] = {
        {"missing", missing, true, because(missing, "No such file or directory")},
        {"not a PNG", not_png, true, because(not_png, "not a PNG file")},
        {"empty", empty, true, because(empty, "not a PNG file")},
        {"path through a file", through_file, true, because(through_file, "Not a directory")},
        {"header cut off", cut_header, true, because(cut_header, "cut short")},
        {"header CRC", bad_crc, true, because(bad_crc, "damaged (IHDR: CRC error)")},
        {"bit depth 3", bad_depth, true, because(bad_depth, "damaged (Invalid IHDR data)")},
        {"FIFO", fifo, true, irregular(fifo)},
        {"directory", dir_path, true, irregular(dir_path)},
        {"/dev/zero", "/dev/zero", true, irregular("/dev/zero")},
        {"30000x30000 header", huge_header, true, sized(huge_header, 30000, 30000)},
        {"one pixel too wide", too_wide, true, sized(too_wide, limit + 1, 2)},
        {"missing, slot never loaded", missing, false,
         because(missing, "No such file or directory")},
    };
    const int slot = 4;
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.what);
        GLenum format_before = 0;
        if (b.slot_loaded_before) {
            load_tex(good.c_str(), slot);
            format_before = GL_LUMINANCE_ALPHA;
            ASSERT_EQ(textures[slot].format, format_before);
        } else {
            textures[slot] = TextureSlot{};
        }
        GLuint name_before = textures[slot].gl_name;

        // A load that waits on the file ends the whole run rather than holding it.
        alarm(20);
        int result = -1;
        auto start = std::chrono::steady_clock::now();
        std::string err = stderr_of([&] { result = load_tex(b.file.c_str(), slot); });
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        alarm(0);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, b.stderr_text);
        EXPECT_LT(seconds, 1.0);

        const TextureSlot &s = textures[slot];
        EXPECT_NE(s.gl_name, name_before);
        expect_slot_texture_parameters(s.gl_name);
        EXPECT_EQ(s.format, format_before);
        EXPECT_EQ(s.width, 0);
        EXPECT_EQ(s.height, 0);
        EXPECT_EQ(s.pixels, nullptr);
        EXPECT_EQ(level_param(GL_TEXTURE_WIDTH), 0);
        EXPECT_EQ(level_param(GL_TEXTURE_HEIGHT), 0);
    }
    while (glGetError() != GL_NO_ERROR) {
    }
}

// A damaged chunk that the picture does not need (here a text chunk whose CRC is wrong) costs
// nothing: the picture loads whole and nothing is said.
TEST_F(PngLoad, DamagedAncillaryChunkLoadsSilently) {
    Picture p;
    p.width = 5;
    p.height = 3;
    fill_samples(p);
    std::string clean = path("clean.png");
    ASSERT_TRUE(write_png(clean, p));
    std::string bytes = read_file(clean);
    std::string text = png_chunk("tEXt", std::string("Comment\0hello", 13));
    text[text.size() - 1] ^= 0x01;
    std::string file = path("damaged_text.png");
    ASSERT_TRUE(write_file(file, bytes.substr(0, 33) + text + bytes.substr(33)));

    const int slot = 2;
    std::string err = stderr_of([&] { load_tex(file.c_str(), slot); });
    EXPECT_EQ(err, "");
    EXPECT_EQ(textures[slot].width, 5);
    EXPECT_EQ(textures[slot].height, 3);
    std::vector<int> want = expected_bytes(p);
    std::vector<unsigned char> got = read_texture(GL_RGB);
    EXPECT_EQ(std::vector<int>(got.begin(), got.end()), want);
}

// The checkerboard, which leaves the unpack alignment at 1, is not what makes pictures load
// right: in a context of its own, at GL's initial alignment of 4, a picture whose 15-byte rows do
// not fill 4-byte units still goes up row for row.
TEST_F(PngLoad, PicturesLoadAtTheInitialUnpackAlignment) {
    Picture p;
    p.width = 5;
    p.height = 3;
    fill_samples(p);
    std::string file = path("alone.png");
    ASSERT_TRUE(write_png(file, p));

    GLXContext fresh = make_fresh_context();
    ASSERT_NE(fresh, nullptr);
    GLint alignment = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 4);
    std::string err = stderr_of([&] { load_tex(file.c_str(), 0); });
    EXPECT_EQ(err, "");
    std::vector<unsigned char> got = read_texture(GL_RGB);
    std::vector<int> want = expected_bytes(p);
    EXPECT_EQ(std::vector<int>(got.begin(), got.end()), want);
    release_fresh_context(fresh);
}

// Byte offsets and lengths of a PNG file's chunks of one type.
std::vector<std::pair<long, long>> chunks(const std::vector<unsigned char> &file,
                                          const char *type) {
    std::vector<std::pair<long, long>> found;
    for (size_t at = 8; at + 8 <= file.size();) {
        long len = long(file[at]) << 24 | long(file[at + 1]) << 16 | long(file[at + 2]) << 8 |
                   long(file[at + 3]);
        if (!memcmp(&file[at + 4], type, 4))
            found.push_back({long(at) + 8, len});
        at += 12 + size_t(len);
    }
    return found;
}

// An RGB picture of this size with every sample filled.
Picture rgb_picture(int width, int height) {
    Picture p;
    p.color_type = PNG_COLOR_TYPE_RGB;
    p.width = width;
    p.height = height;
    fill_samples(p);
    return p;
}

TEST_F(PngLoad, PictureCutOffInItsDataUploadsAtFullSizeWithTheMissingRowsZero) {
    // Stored (level 0) deflate and no filters: the first IDAT chunk carries the raw rows, each a
    // filter byte and 400 bytes of RGBA, behind the 2-byte zlib header and a few 5-byte stored
    // block headers. The cut lands inside the second chunk, so exactly the rows that fit in the
    // first are decoded.
    Picture p;
    p.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
    p.width = 100;
    p.height = 64;
    fill_samples(p);
    std::string whole = path("whole.png");
    ASSERT_TRUE(write_png(whole, p, {0, false}));

    std::vector<unsigned char> bytes;
    {
        FILE *in = fopen(whole.c_str(), "rb");
        int ch;
        while ((ch = fgetc(in)) != EOF)
            bytes.push_back((unsigned char)ch);
        fclose(in);
    }
    auto idat = chunks(bytes, "IDAT");
    ASSERT_GE(idat.size(), 2u);
    const long row_bytes = 1 + 400;
    long first = idat[0].second;
    long full_rows = (first - 2) / row_bytes;
    ASSERT_EQ(full_rows, (first - 2 - 8 * 5) / row_bytes) << "rows decoded before the cut unclear";
    ASSERT_GT(full_rows, 0);
    ASSERT_LT(full_rows, p.height);

    std::string cut = path("cut_data.png");
    {
        FILE *out = fopen(cut.c_str(), "wb");
        fwrite(bytes.data(), 1, size_t(idat[1].first + 100), out);
        fclose(out);
    }

    const int slot = 3;
    int result = -1;
    std::string err = stderr_of([&] { result = load_tex(cut.c_str(), slot); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, "Could not load picture " + cut + ": cut short\n");

    const TextureSlot &s = textures[slot];
    EXPECT_EQ(s.format, GLenum(GL_RGBA));
    EXPECT_EQ(s.width, 100);
    EXPECT_EQ(s.height, 64);
    EXPECT_EQ(s.pixels, nullptr);
    expect_slot_texture_parameters(s.gl_name);
    EXPECT_EQ(level_param(GL_TEXTURE_WIDTH), 100);
    EXPECT_EQ(level_param(GL_TEXTURE_HEIGHT), 64);

    std::vector<int> want = expected_bytes(p);
    std::vector<unsigned char> got = read_texture(GL_RGBA);
    ASSERT_EQ(got.size(), want.size());
    for (int r = 0; r < p.height; r++) {
        int mismatches = 0;
        for (int i = 0; i < 400; i++) {
            int expect = r < full_rows ? want[size_t(r) * 400 + i] : 0;
            mismatches += got[size_t(r) * 400 + i] != expect;
        }
        EXPECT_EQ(mismatches, 0) << "row " << r << (r < full_rows ? " (decoded)" : " (missing)");
    }
}

TEST_F(PngLoad, LoadingASlotAgainGivesANewNameAndLeavesTheOldTexture) {
    Picture a = rgb_picture(4, 2);
    Picture b = a;
    b.color_type = PNG_COLOR_TYPE_GRAY;
    b.width = 2;
    fill_samples(b);
    std::string fa = path("again_a.png"), fb = path("again_b.png");
    ASSERT_TRUE(write_png(fa, a));
    ASSERT_TRUE(write_png(fb, b));

    const int slot = 0;
    load_tex(fa.c_str(), slot);
    GLuint first = textures[slot].gl_name;
    std::vector<unsigned char> first_texels = read_texture(GL_RGB);
    load_tex(fb.c_str(), slot);
    GLuint second = textures[slot].gl_name;
    EXPECT_NE(second, first);
    EXPECT_EQ(level_param(GL_TEXTURE_WIDTH), 2);

    ASSERT_TRUE(glIsTexture(first));
    glBindTexture(GL_TEXTURE_2D, first);
    EXPECT_EQ(level_param(GL_TEXTURE_WIDTH), 4);
    EXPECT_EQ(read_texture(GL_RGB), first_texels);
}

// A slot outside the table gets the picture's one line and is written nowhere: the slots around
// it keep what they held.
TEST_F(PngLoad, SlotOutsideTheTableIsRefusedWithOneLine) {
    Picture a = rgb_picture(4, 2);
    std::string fa = path("outside.png");
    ASSERT_TRUE(write_png(fa, a));
    const int last = texture_slot_count - 1;
    load_tex(fa.c_str(), last);
    const TextureSlot before = textures[last];
    for (int slot : {texture_slot_count, -1}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        int result = -1;
        std::string err = stderr_of([&] { result = load_tex(fa.c_str(), slot); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(err, "Could not load picture " + fa + ": no such texture slot\n");
        EXPECT_EQ(textures[last].gl_name, before.gl_name);
        EXPECT_EQ(textures[last].width, before.width);
    }
}

// A texture that happens to be named 666 reads as "already made": the slot keeps that name and
// nothing is bound or uploaded.
TEST_F(PngLoad, ExistingTextureNamed666IsLeftAlone) {
    Picture p;
    p.width = p.height = 2;
    fill_samples(p);
    std::string file = path("name666.png");
    ASSERT_TRUE(write_png(file, p));

    GLuint name = 666;
    glBindTexture(GL_TEXTURE_2D, name);
    glBindTexture(GL_TEXTURE_2D, 0);
    ASSERT_TRUE(glIsTexture(name));

    const int slot = 5;
    EXPECT_EQ(load_tex(file.c_str(), slot), 0);
    EXPECT_EQ(textures[slot].gl_name, 666u);
    EXPECT_EQ(textures[slot].pixels, nullptr);
    EXPECT_EQ(bound_texture(), 0);
    glBindTexture(GL_TEXTURE_2D, name);
    EXPECT_EQ(level_param(GL_TEXTURE_WIDTH), 0);
    glDeleteTextures(1, &name);
}

// Where GL takes only power-of-two sides (run with Mesa told to offer GL 1.4 without
// ARB_texture_non_power_of_two), pictures go up stretched to the next powers of two. Stretching
// a picture of one colour keeps that colour everywhere, whatever the filter.
TEST_F(PngLoad, PowerOfTwoOnlyGLGetsTheNextPowersOfTwo) {
    if (gl_takes_any_size())
        GTEST_SKIP() << "this GL takes textures of any size";
    struct {
        int color_type, width, height;
        std::vector<unsigned> colour;
        int tex_width, tex_height;
    } stretched[] = {
        {PNG_COLOR_TYPE_RGB, 5, 3, {200, 100, 50}, 8, 4},
        // One-byte rows: packed any looser, the stretched rows would not fit their buffer.
        {PNG_COLOR_TYPE_GRAY, 1, 3, {77}, 1, 4},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 3, 2, {90, 30}, 4, 2},
    };
    for (const auto &c : stretched) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        Picture p;
        p.color_type = c.color_type;
        p.width = c.width;
        p.height = c.height;
        for (int i = 0; i < c.width * c.height; i++)
            p.samples.insert(p.samples.end(), c.colour.begin(), c.colour.end());
        std::string file = path("npot.png");
        ASSERT_TRUE(write_png(file, p));
        // GL's initial pack alignment, as in the demo, where nothing changes it.
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        load_tex(file.c_str(), 1);
        GLint pack = 0;
        glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
        EXPECT_EQ(pack, 4);
        EXPECT_EQ(textures[1].width, c.width);
        EXPECT_EQ(textures[1].height, c.height);
        ASSERT_EQ(level_param(GL_TEXTURE_WIDTH), c.tex_width);
        ASSERT_EQ(level_param(GL_TEXTURE_HEIGHT), c.tex_height);
        std::vector<unsigned char> got = read_texture(textures[1].format);
        ASSERT_EQ(got.size(), size_t(c.tex_width) * c.tex_height * c.colour.size());
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_NEAR(got[i], int(c.colour[i % c.colour.size()]), 1) << "byte " << i;
    }
}

} // namespace
