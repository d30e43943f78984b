// SPDX-License-Identifier: MIT
#include "png_kinds.h"

#include "png_write.h"

#include <csetjmp>
#include <cstdio>

// Makes pictures for the tests and writes them through libpng. Samples lie row by row with a
// pixel's channels side by side, and sample, fill_samples and file_row all rely on that order.
// write_png packs each row with file_row before handing it over. A palette has to be made before
// fill_samples, which takes its range from it.
unsigned sample(const Picture &p, int row, int col, int ch) {
    return p.samples[(size_t(row) * p.width + col) * png_channels(p.color_type) + ch];
}

void fill_samples(Picture &p) {
    int n = p.width * p.height * png_channels(p.color_type);
    unsigned max = p.color_type == PNG_COLOR_TYPE_PALETTE ? unsigned(p.palette.size()) - 1
                                                          : (1u << p.bit_depth) - 1;
    p.samples.resize(n);
    // The product wraps at 32 bits before the shift; at 8 bits the first samples are 0, 243 and
    // 230.
    for (int i = 0; i < n; i++)
        p.samples[i] = (unsigned(i) * 2654435761u >> 7) % (max + 1);
}

void make_palette(Picture &p, int entries) {
    for (int i = 0; i < entries; i++)
        p.palette.push_back(
            {png_byte(i * 37 + 11), png_byte(255 - i * 13), png_byte((i * i * 7) & 255)});
}

std::vector<png_byte> file_row(const Picture &p, int row) {
    int ch = png_channels(p.color_type);
    int n = p.width * ch;
    // Rounded up to whole bytes: five 2-bit samples take 10 bits, so 2 bytes. The zeros matter
    // because small samples are ORed in.
    std::vector<png_byte> out((size_t(n) * p.bit_depth + 7) / 8, 0);
    for (int i = 0; i < n; i++) {
        unsigned v = p.samples[size_t(row) * n + i];
        if (p.bit_depth == 16) {
            out[2 * i] = png_byte(v >> 8);
            out[2 * i + 1] = png_byte(v);
        } else if (p.bit_depth == 8) {
            out[i] = png_byte(v);
        } else {
            int bit = i * p.bit_depth;
            // At depth 2, sample 1 starts at bit 2 and shifts left by 4, so a value of 3 sets
            // 0x30. A value too big for the depth would spill into its neighbour.
            out[bit / 8] |= png_byte(v << (8 - p.bit_depth - bit % 8));
        }
    }
    return out;
}

bool write_png(const std::string &path, const Picture &p, WriteOptions opt) {
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp)
        return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, from any call below.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(fp);
        return false;
    }
    png_init_io(png, fp);
    if (opt.compression >= 0)
        png_set_compression_level(png, opt.compression);
    if (!opt.filters)
        png_set_filter(png, 0, PNG_FILTER_NONE);
    png_set_IHDR(png, info, p.width, p.height, p.bit_depth, p.color_type,
                 p.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!p.palette.empty())
        png_set_PLTE(png, info, p.palette.data(), int(p.palette.size()));
    if (!p.palette_alpha.empty())
        png_set_tRNS(png, info, p.palette_alpha.data(), int(p.palette_alpha.size()), nullptr);
    if (p.has_trans)
        png_set_tRNS(png, info, nullptr, 0, const_cast<png_color_16 *>(&p.trans));
    if (p.gamma > 0)
        png_set_gAMA(png, info, p.gamma);
    png_write_info(png, info);
    std::vector<std::vector<png_byte>> rows;
    std::vector<png_bytep> row_ptrs;
    for (int r = 0; r < p.height; r++)
        rows.push_back(file_row(p, r));
    for (auto &r : rows)
        row_ptrs.push_back(r.data());
    png_write_image(png, row_ptrs.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    // The last buffered bytes are written only now, so a full disk may first show here.
    return fclose(fp) == 0;
}
