// SPDX-License-Identifier: MIT
// Shrinking a square picture into an icon: shared by the desktop icon the build makes and the
// icons every window of the demo carries.
#pragma once

// Shrinks the side x side picture at `pixels` (channels bytes a pixel, rows top first) to
// size x size into `out`. Each icon pixel is the mean of the picture area it covers, partly
// covered pixels counting by their covered part, so that colours keep their weight at any ratio;
// where size divides side that is the plain mean of a block.
void shrink_square(const unsigned char *pixels, int side, int channels, int size,
                   unsigned char *out);
