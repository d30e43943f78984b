// SPDX-License-Identifier: MIT
// Writing 8-bit PNG files for the generators, the frame capture and the tests.
#pragma once

#include <string>

// `pixels` holds `height` rows of width x channels bytes (1 grey, 3 RGB, 4 RGBA), top row first,
// or bottom row first with `bottom_up` (as glReadPixels gives them). Only the header and the
// image data go in: no time stamp, text or colour-space chunk, so the bytes depend on the pixels
// alone. `level` is zlib's compression level: 9 for files that are kept, 1 where speed matters
// more than size (the capture's frames). False if the file could not be written.
bool write_png(const std::string &path, int width, int height, int channels,
               const unsigned char *pixels, bool bottom_up = false, int level = 9);

// Samples a pixel in a PNG of this colour type: grey and palette 1, grey with alpha 2, RGB 3,
// RGBA 4.
int png_channels(int color_type);
