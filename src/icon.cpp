// SPDX-License-Identifier: MIT
// Icons: a square picture shrunk by area averaging.
#include "icon.h"

#include <cstddef>
#include <vector>

// How much of source row (or column) j falls in icon row (or column) i, in units of 1/size of a
// source pixel: icon pixel i covers [i * side, (i + 1) * side) and source pixel j covers
// [j * size, (j + 1) * size), both in those units.
static long long overlap(int i, int j, int side, int size) {
    long long lo = (long long)i * side, hi = lo + side;
    long long a = (long long)j * size, b = a + size;
    long long from = lo > a ? lo : a, to = hi < b ? hi : b;
    return to > from ? to - from : 0;
}

void shrink_square(const unsigned char *pixels, int side, int channels, int size,
                   unsigned char *out) {
    // Every icon pixel weighs side x side units in all: the area it covers.
    long long total = (long long)side * side;
    std::vector<long long> sum((size_t)channels);
    for (int y = 0; y < size; y++) {
        int y0 = (int)((long long)y * side / size);
        int y1 = (int)(((long long)(y + 1) * side + size - 1) / size);
        for (int x = 0; x < size; x++) {
            int x0 = (int)((long long)x * side / size);
            int x1 = (int)(((long long)(x + 1) * side + size - 1) / size);
            for (int c = 0; c < channels; c++)
                sum[(size_t)c] = 0;
            for (int j = y0; j < y1 && j < side; j++) {
                long long wy = overlap(y, j, side, size);
                for (int i = x0; i < x1 && i < side; i++) {
                    long long w = wy * overlap(x, i, side, size);
                    const unsigned char *p = pixels + ((size_t)j * side + i) * channels;
                    for (int c = 0; c < channels; c++)
                        sum[(size_t)c] += w * p[c];
                }
            }
            unsigned char *o = out + ((size_t)y * size + x) * channels;
            for (int c = 0; c < channels; c++)
                o[c] = (unsigned char)((sum[(size_t)c] + total / 2) / total);
        }
    }
}
