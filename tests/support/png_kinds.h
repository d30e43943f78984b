// SPDX-License-Identifier: MIT
// PNG files of every kind the loader takes, written through libpng from samples the test
// chooses: colour type, bit depth, palette and its alpha, tRNS, gamma, interlacing. The picture
// tests hold the loader's output against the samples; the fuzzer's seeds are such files too.
#pragma once

#include <png.h>
#include <string>
#include <vector>

// A picture as the file holds it: samples at the file's bit depth (palette indexes for palette
// pictures), rows top first, channels in PNG order.
struct Picture {
    int color_type = PNG_COLOR_TYPE_RGB;
    int bit_depth = 8;
    int width = 5;
    int height = 3;
    bool interlaced = false;
    std::vector<png_color> palette;
    std::vector<png_byte> palette_alpha; // tRNS of a palette picture
    bool has_trans = false;              // tRNS of a grey or RGB picture
    png_color_16 trans = {};
    double gamma = 0; // gAMA, 0 for none
    std::vector<unsigned> samples;
};

unsigned sample(const Picture &p, int row, int col, int ch);
// Samples scattered over the depth's whole range, neighbours mostly different, and 16-bit
// samples whose high and low bytes differ, so that a picture uploaded with the wrong layout
// cannot pass.
void fill_samples(Picture &p);
void make_palette(Picture &p, int entries);
// One file row in PNG layout: sub-byte samples packed from the high bits, 16-bit big-endian.
std::vector<png_byte> file_row(const Picture &p, int row);

struct WriteOptions {
    int compression = -1;
    bool filters = true;
};

bool write_png(const std::string &path, const Picture &p, WriteOptions opt = {});
