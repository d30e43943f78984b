// SPDX-License-Identifier: MIT
// Makes the desktop icon from one of the demo's square pictures: each icon pixel is the mean of
// the area of the picture it covers (shrink_square, as the windows' own icons are made), so the
// picture keeps its colours when it shrinks to any size.
//
// Usage: make_icon <picture.png> <size> <icon.png>
#include "icon.h"
#include "png_write.h"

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
    std::vector<unsigned char> icon(size_t(size) * size * 3);
    shrink_square(rgb.data(), w, 3, size, icon.data());
    if (!write_png(argv[3], size, size, 3, icon.data())) {
        fprintf(stderr, "make_icon: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
