// Writes the picture fuzzer's seed corpus into the directory it is given: small pictures of every
// colour type, depth and option the loader handles, and broken ones of the kinds it must refuse.
#include "png_write.h"

#include "util.h"

#include <png.h>
#include <zlib.h>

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

bool write_kind(const std::string &path, const Kind &k) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, k.width, k.height, k.bit_depth, k.color_type,
                 k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    int entries = 1 << k.bit_depth;
    std::vector<png_color> palette;
    std::vector<png_byte> alpha;
    if (k.color_type == PNG_COLOR_TYPE_PALETTE) {
        for (int i = 0; i < entries; i++)
            palette.push_back({png_byte(i * 41), png_byte(255 - i * 7), png_byte(i * i)});
        png_set_PLTE(png, info, palette.data(), entries);
        for (int i = 0; i < k.palette_alpha; i++)
            alpha.push_back(png_byte(i * 60));
        if (!alpha.empty())
            png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
    }
    png_color_16 trans = {};
    trans.gray = trans.red = trans.green = trans.blue = 1;
    if (k.trans)
        png_set_tRNS(png, info, nullptr, 0, &trans);
    if (k.gamma > 0)
        png_set_gAMA(png, info, k.gamma);
    png_write_info(png, info);
    size_t row_bytes = (size_t(k.width) * png_channels(k.color_type) * k.bit_depth + 7) / 8;
    std::vector<png_byte> image(row_bytes * k.height);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = png_byte(i * 2654435761u >> 13);
    if (k.color_type == PNG_COLOR_TYPE_PALETTE && k.bit_depth == 8) {
        for (png_byte &b : image)
            b %= png_byte(entries);
    }
    std::vector<png_bytep> rows;
    for (int y = 0; y < k.height; y++)
        rows.push_back(&image[y * row_bytes]);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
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

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string chunk(const char *type, const std::string &data, uint32_t declared) {
    std::string body = std::string(type, 4) + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
    return be32(declared) + body + be32(uint32_t(crc));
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
        {"text_claim", head + chunk("tEXt", std::string("Comment\0x", 9), 0x7fffffff)},
        {"huge_header",
         good.substr(0, 16) +
             chunk("IHDR", be32(30000) + be32(30000) + std::string("\x08\x02\0\0\0", 5), 13)
                 .substr(8) +
             good.substr(33)},
        {"not_png", "GIF89a, or anything else\n"},
    };
    for (const auto &b : broken)
        ok = write_all(dir + "/" + b.name + ".png", b.bytes) && ok;
    return ok ? 0 : 1;
}
