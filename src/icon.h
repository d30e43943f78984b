// SPDX-License-Identifier: MIT
// Shrinking a square picture into an icon: shared by the desktop icon the build makes and the
// icons every window of the demo carries.
#pragma once

#include <vector>

// Shrinks the side x side picture at `pixels` (channels bytes a pixel, rows top first) to
// size x size into `out`. Each icon pixel is the mean of the picture area it covers, partly
// covered pixels counting by their covered part, so that colours keep their weight at any ratio;
// where size divides side that is the plain mean of a block.
void shrink_square(const unsigned char *pixels, int side, int channels, int size,
                   unsigned char *out);

// The icons every window of the demo carries, as _NET_WM_ICON holds them: for each size (48, 128)
// its width, its height and its pixels as opaque ARGB, a long each. They are the desktop icons'
// pixels, compiled in by the build (make_icon --window), so that the windows show the program's
// own icon whatever the data folder holds.
const std::vector<unsigned long> &window_icon();
