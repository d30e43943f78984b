// SPDX-License-Identifier: MIT
// Makes the desktop icon from one of the demo's square pictures: each icon pixel is the mean of
// the area of the picture it covers (shrink_square), so the picture keeps its colours when it
// shrinks to any size. With --window it writes the windows' icons instead, as C++ source that the
// build compiles into the program (window_icon in icon.h): the same pixels as the desktop icons
// of those sizes, whatever the data folder holds when the program runs.
//
// Usage: make_icon <picture.png> <size> <icon.png>
//        make_icon --window <picture.png> <source.cpp> <size>...
#include "icon.h"
#include "png_write.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <vector>

// The picture as RGB, square and at least `least` pixels a side; false after one line.
static bool read_square(const char *path, int least, std::vector<unsigned char> *rgb, int *side) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path)) {
        fprintf(stderr, "make_icon: %s: %s\n", path, image.message);
        return false;
    }
    image.format = PNG_FORMAT_RGB;
    rgb->resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) {
        fprintf(stderr, "make_icon: %s: %s\n", path, image.message);
        return false;
    }
    int w = (int)image.width, h = (int)image.height;
    if (least <= 0 || least > w || w != h) {
        fprintf(stderr, "make_icon: %s is %dx%d, not a square of at least %d pixels\n", path, w, h,
                least);
        return false;
    }
    *side = w;
    return true;
}

// The icons of `sizes` as _NET_WM_ICON holds them, in a function of the program's own.
static int write_window_icons(const char *picture, const char *source, int argc, char **sizes) {
    std::vector<int> wanted;
    int largest = 0;
    for (int i = 0; i < argc; i++) {
        wanted.push_back(atoi(sizes[i]));
        largest = wanted.back() > largest ? wanted.back() : largest;
        if (wanted.back() <= 0) {
            fprintf(stderr, "make_icon: '%s' is no size\n", sizes[i]);
            return 2;
        }
    }
    std::vector<unsigned char> rgb;
    int side = 0;
    if (wanted.empty() || !read_square(picture, largest, &rgb, &side))
        return 1;
    FILE *out = fopen(source, "w");
    if (!out) {
        fprintf(stderr, "make_icon: cannot write %s\n", source);
        return 1;
    }
    fprintf(out, "// Made by make_icon --window: the windows' icons, the desktop icons' pixels.\n"
                 "#include \"icon.h\"\n\n"
                 "static const unsigned int icons[] = {\n");
    for (int size : wanted) {
        std::vector<unsigned char> icon(size_t(size) * size * 3);
        shrink_square(rgb.data(), side, 3, size, icon.data());
        fprintf(out, "    %d, %d,\n", size, size);
        for (size_t i = 0; i < (size_t)size * size; i++) {
            const unsigned char *p = &icon[i * 3];
            fprintf(out, "%s0xff%02x%02x%02x,%s", i % 8 ? " " : "    ", p[0], p[1], p[2],
                    i % 8 == 7 ? "\n" : "");
        }
        fprintf(out, "\n");
    }
    fprintf(out, "};\n\n"
                 "const std::vector<unsigned long> &window_icon() {\n"
                 "    static const std::vector<unsigned long> icon(icons, icons + sizeof icons /\n"
                 "                                                             sizeof icons[0]);\n"
                 "    return icon;\n"
                 "}\n");
    if (fclose(out) != 0) {
        fprintf(stderr, "make_icon: cannot write %s\n", source);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc >= 5 && strcmp(argv[1], "--window") == 0)
        return write_window_icons(argv[2], argv[3], argc - 4, argv + 4);
    if (argc != 4) {
        fprintf(stderr,
                "usage: %s PICTURE.png SIZE ICON.png\n"
                "       %s --window PICTURE.png SOURCE.cpp SIZE...\n",
                argv[0], argv[0]);
        return 2;
    }
    int size = atoi(argv[2]);
    std::vector<unsigned char> rgb;
    int side = 0;
    if (!read_square(argv[1], size, &rgb, &side))
        return 1;
    std::vector<unsigned char> icon(size_t(size) * size * 3);
    shrink_square(rgb.data(), side, 3, size, icon.data());
    if (!write_png(argv[3], size, size, 3, icon.data())) {
        fprintf(stderr, "make_icon: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
