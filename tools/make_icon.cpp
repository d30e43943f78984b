// Makes the desktop icon from one of the demo's square pictures: each icon pixel is the mean of
// the area of the picture it covers, so the picture keeps its colours when it shrinks to any size.
//
// Usage: make_icon <picture.png> <size> <icon.png>
#include "png_write.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PICTURE.png SIZE ICON.png\n", argv[0]);
        return 2;
    }
    int size = atoi(argv[2]);
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, argv[1])) {
        fprintf(stderr, "make_icon: %s: %s\n", argv[1], image.message);
        return 1;
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        fprintf(stderr, "make_icon: %s: %s\n", argv[1], image.message);
        return 1;
    }
    int w = (int)image.width, h = (int)image.height;
    if (size <= 0 || size > w || w != h) {
        fprintf(stderr, "make_icon: %s is %dx%d, not a square of at least %d pixels\n", argv[1], w,
                h, size);
        return 1;
    }
    // On an axis scaled by `size`, picture pixel i covers [i * size, (i + 1) * size) and icon pixel
    // x covers [x * w, (x + 1) * w): each pair's overlap is its weight, in whole numbers, so a size
    // that does not divide the picture's (48 of 512) mixes the pixels on a border in proportion.
    auto overlap = [&](int x, int i) {
        long lo = std::max(long(x) * w, long(i) * size);
        long hi = std::min(long(x + 1) * w, long(i + 1) * size);
        return hi > lo ? hi - lo : 0;
    };
    long long total = (long long)w * w;
    std::vector<unsigned char> icon(size_t(size) * size * 3);
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            long long sum[3] = {0, 0, 0};
            for (int j = (int)(long(y) * w / size); j < w && long(j) * size < long(y + 1) * w;
                 j++) {
                long wy = overlap(y, j);
                for (int i = (int)(long(x) * w / size); i < w && long(i) * size < long(x + 1) * w;
                     i++) {
                    long long weight = (long long)wy * overlap(x, i);
                    for (int c = 0; c < 3; c++)
                        sum[c] += weight * rgb[(size_t(j) * w + i) * 3 + c];
                }
            }
            for (int c = 0; c < 3; c++)
                icon[(size_t(y) * size + x) * 3 + c] =
                    (unsigned char)((sum[c] + total / 2) / total);
        }
    }
    if (!write_png(argv[3], size, size, 3, icon.data())) {
        fprintf(stderr, "make_icon: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
