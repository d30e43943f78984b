// SPDX-License-Identifier: MIT
// Reading a PNG file back as 8-bit RGB rows, top row first, for tests that look at written
// frames and pictures.
#pragma once

#include <png.h>
#include <string>
#include <vector>

// False when the file is missing, cut short or not a PNG.
inline bool read_png_rgb(const std::string &path, int *width, int *height,
                         std::vector<unsigned char> *rgb) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str()))
        return false;
    img.format = PNG_FORMAT_RGB;
    rgb->assign(PNG_IMAGE_SIZE(img), 0);
    if (!png_image_finish_read(&img, nullptr, rgb->data(), 0, nullptr))
        return false;
    *width = (int)img.width;
    *height = (int)img.height;
    return true;
}
