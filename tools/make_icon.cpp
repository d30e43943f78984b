// Makes the desktop icon from one of the demo's square pictures: each icon pixel is the mean of
// the block of picture pixels it covers, so the picture keeps its colours when it shrinks.
//
// Usage: make_icon <picture.png> <size> <icon.png>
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
    if (size <= 0 || w != h || w % size != 0) {
        fprintf(stderr, "make_icon: %s is %dx%d, not a square that %d divides\n", argv[1], w, h,
                size);
        return 1;
    }
    int k = w / size;
    std::vector<unsigned char> icon(size_t(size) * size * 3);
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            for (int c = 0; c < 3; c++) {
                int sum = 0;
                for (int j = 0; j < k; j++)
                    for (int i = 0; i < k; i++)
                        sum += rgb[(size_t(y * k + j) * w + x * k + i) * 3 + c];
                icon[(size_t(y) * size + x) * 3 + c] = (unsigned char)((sum + k * k / 2) / (k * k));
            }
        }
    }
    if (!write_png(argv[3], size, size, 3, icon.data())) {
        fprintf(stderr, "make_icon: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
