// SPDX-License-Identifier: MIT
// Pictures out: the one PNG writer of the generators, the capture and the tests, through libpng.
#include "png_write.h"

#include <csetjmp>
#include <cstdio>
#include <png.h>

static int color_type_of(int channels) {
    switch (channels) {
    case 1:
        return PNG_COLOR_TYPE_GRAY;
    case 4:
        return PNG_COLOR_TYPE_RGB_ALPHA;
    default:
        return PNG_COLOR_TYPE_RGB;
    }
}

// The caller says in one line which file could not be written and why (errno, ENOMEM where an
// allocation failed), so libpng's own words would only be a second and third line.
static void quiet_error(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

static void quiet_warning(png_structp, png_const_charp) {}

bool write_png(const std::string &path, int width, int height, int channels,
               const unsigned char *pixels, bool bottom_up, int level) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_compression_level(png, level);
    // At the fast levels trying every filter on every row costs a third of the time for 3 %
    // smaller files (a 640x480 frame: 11.9 against 8.2 ms); the row above alone does nearly as
    // well, where no filter at all makes the files a fifth larger.
    if (level <= 3)
        png_set_filter(png, 0, PNG_FILTER_UP);
    png_set_IHDR(png, info, width, height, 8, color_type_of(channels), PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    size_t stride = size_t(width) * channels;
    for (int y = 0; y < height; y++) {
        int row = bottom_up ? height - 1 - y : y;
        png_write_row(png, pixels + row * stride);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return fclose(f) == 0;
}

int png_channels(int color_type) {
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
    case PNG_COLOR_TYPE_RGB:
        return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
    default:
        return 1;
    }
}
