// SPDX-License-Identifier: MIT
// Writes the picture fuzzer's seed corpus into the directory it is given: small pictures of every
// colour type, depth and option the loader handles, and broken ones of the kinds it must refuse.
#include "png_bytes.h"
#include "png_kinds.h"
#include "png_write.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Kind {
    const char *name;
    int color_type, bit_depth, width, height;
    bool interlaced;
    int palette_alpha; // tRNS entries of a palette picture
    bool trans;        // tRNS of a grey or RGB picture
    double gamma;      // 0: no gAMA
};

const Kind kinds[] = {
    {"grey1", PNG_COLOR_TYPE_GRAY, 1, 13, 5, false, 0, false, 0},
    {"grey4_trns", PNG_COLOR_TYPE_GRAY, 4, 5, 3, false, 0, true, 0},
    {"grey16", PNG_COLOR_TYPE_GRAY, 16, 4, 4, false, 0, false, 0},
    {"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, 3, 3, false, 0, false, 0},
    {"rgb16_trns", PNG_COLOR_TYPE_RGB, 16, 5, 2, false, 0, true, 0},
    {"rgb8_gamma", PNG_COLOR_TYPE_RGB, 8, 5, 3, false, 0, false, 1 / 2.2},
    {"rgba8_interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, 11, 9, true, 0, false, 0},
    {"palette2", PNG_COLOR_TYPE_PALETTE, 2, 7, 3, false, 0, false, 0},
    {"palette8_trns_interlaced", PNG_COLOR_TYPE_PALETTE, 8, 9, 9, true, 5, false, 0},
};

// The kind as a picture of the tests' writer: samples over the depth's whole range.
bool write_kind(const std::string &path, const Kind &k) {
    Picture p;
    p.color_type = k.color_type;
    p.bit_depth = k.bit_depth;
    p.width = k.width;
    p.height = k.height;
    p.interlaced = k.interlaced;
    if (k.color_type == PNG_COLOR_TYPE_PALETTE) {
        make_palette(p, 1 << k.bit_depth);
        for (int i = 0; i < k.palette_alpha; i++)
            p.palette_alpha.push_back(png_byte(i * 60));
    }
    p.has_trans = k.trans;
    p.trans.gray = p.trans.red = p.trans.green = p.trans.blue = 1;
    p.gamma = k.gamma;
    fill_samples(p);
    return write_png(path, p);
}
std::string read_all(const std::string &path) {
    std::string bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    int c;
    while ((c = fgetc(f)) != EOF)
        bytes += char(c);
    fclose(f);
    return bytes;
}

bool write_all(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    bool ok = true;
    for (const Kind &k : kinds)
        ok = write_kind(dir + "/" + k.name + ".png", k) && ok;
    // The 8-bit kinds that the demo's own pictures are made with.
    std::vector<unsigned char> px(16 * 8 * 4);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (unsigned char)(i * 7);
    for (int ch : {1, 3, 4})
        ok = write_png(dir + "/plain" + std::to_string(ch) + ".png", 16, 8, ch, px.data()) && ok;

    // Broken files, from a good one: cut in the header and in the data, a damaged header CRC,
    // a text chunk that claims 2 GiB, a header far too large, and no PNG at all.
    std::string good = read_all(dir + "/rgba8_interlaced.png");
    if (good.size() < 60)
        return 1;
    std::string bad_crc = good;
    bad_crc[29] ^= 0x20;
    std::string head = good.substr(0, 33);
    const struct {
        const char *name;
        std::string bytes;
    } broken[] = {
        {"cut_header", good.substr(0, 20)},
        {"cut_data", good.substr(0, good.size() - 30)},
        {"bad_header_crc", bad_crc},
        {"text_claim", head + png_chunk("tEXt", std::string("Comment\0x", 9), 0x7fffffff)},
        {"huge_header",
         good.substr(0, 16) +
             png_chunk("IHDR", be32(30000) + be32(30000) + std::string("\x08\x02\0\0\0", 5), 13)
                 .substr(8) +
             good.substr(33)},
        {"not_png", "GIF89a, or anything else\n"},
    };
    for (const auto &b : broken)
        ok = write_all(dir + "/" + b.name + ".png", b.bytes) && ok;
    return ok ? 0 : 1;
}
