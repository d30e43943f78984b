// SPDX-License-Identifier: MIT
// The capture's parts alone, for scripts/capture-table.sh: the drawing of a span with no
// read-back, and the PNG writers on frames a capture wrote. Each prints its wall seconds.
//
//     bench_capture_parts render --size WxH [--fps N] [--from S] --to S [--folder] [DEMO_DIR]
//     bench_capture_parts unpack FRAMES_DIR RAW   (decodes the frames once, not timed)
//     bench_capture_parts writers RAW
//
// Both take the share of the cores a capture would take on the same cores (run them under the
// same taskset): the driver's threads for the drawing (a folder's share with --folder), the
// writer threads for the PNG files.
#include "capture.h"
#include "egl_context.h"
#include "main.h"
#include "png_write.h"
#include "util.h"

#include <GL/gl.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef PLOVIKA_DEMO_DIR
#define PLOVIKA_DEMO_DIR "demo"
#endif

static long long virtual_ms;

static long long virtual_clock() {
    return virtual_ms;
}

// Every frame is finished before the next is drawn, as the capture's read-back waits for it.
static void finish_frame() {
    glFinish();
}

static int render(int width, int height, int fps, double from, double to, const char *demo,
                  bool folder) {
    share_with_driver(share_cores(!folder, width, height));
    if (chdir(demo) != 0) {
        perror(demo);
        return 1;
    }
    long first, end;
    capture_span(fps, from, to, &first, &end);
    double start = monotonic_seconds();
    if (!open_capture_gl(width, height, nullptr))
        return 1;
    FrameDriver driver = frame_driver();
    driver.clock = virtual_clock;
    driver.present = finish_frame;
    driver.start = 0;
    use_frame_driver(driver);
    prepare_scene_at((double)((long long)first * 1000 / fps));
    for (long k = first; k < end; k++) {
        virtual_ms = (long long)k * 1000 / fps;
        drawGLScene();
    }
    printf("%.3f\n", monotonic_seconds() - start);
    egl_close();
    return 0;
}

// The frames a capture wrote, decoded once into one file of RGB pixels after a header, so that
// the writers alone read them as the capture's writers do: from memory, with no decoding between.
struct RawHeader {
    char magic[8];
    uint32_t width, height, count, pad;
};
static const char raw_magic[8] = {'p', 'l', 'v', 'k', 'r', 'g', 'b', '1'};

static bool read_rgb(const std::string &path, png_image &image, std::vector<unsigned char> &rgb) {
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) != 0;
}

static int unpack(const char *folder, const char *raw) {
    std::vector<std::string> names;
    if (DIR *d = opendir(folder)) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, "frame_", 6) == 0 && !strstr(e->d_name, ".part"))
                names.push_back(std::string(folder) + "/" + e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        fprintf(stderr, "bench_capture_parts: no frames in %s\n", folder);
        return 1;
    }
    FILE *out = fopen(raw, "wb");
    if (!out) {
        perror(raw);
        return 1;
    }
    RawHeader h;
    memcpy(h.magic, raw_magic, sizeof h.magic);
    h.count = (uint32_t)names.size();
    h.pad = 0;
    std::vector<unsigned char> rgb;
    bool ok = true;
    for (size_t i = 0; i < names.size() && ok; i++) {
        png_image image;
        ok = read_rgb(names[i], image, rgb);
        if (ok && i == 0) {
            h.width = image.width;
            h.height = image.height;
            ok = fwrite(&h, sizeof h, 1, out) == 1;
        }
        ok = ok && image.width == h.width && image.height == h.height &&
             fwrite(rgb.data(), 1, rgb.size(), out) == rgb.size();
    }
    if (fclose(out) != 0 || !ok) {
        fprintf(stderr, "bench_capture_parts: could not unpack the frames of %s\n", folder);
        unlink(raw);
        return 1;
    }
    return 0;
}

// The unpacked frames written again by the capture's number of writer threads, at the capture's
// compression level, into a scratch folder.
static int writers(const char *raw) {
    int fd = open(raw, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || (size_t)st.st_size < sizeof(RawHeader)) {
        perror(raw);
        return 1;
    }
    void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        perror(raw);
        return 1;
    }
    RawHeader h;
    memcpy(&h, map, sizeof h);
    size_t frame = size_t(h.width) * h.height * 3;
    if (memcmp(h.magic, raw_magic, sizeof h.magic) != 0 ||
        (size_t)st.st_size != sizeof h + frame * h.count) {
        fprintf(stderr, "bench_capture_parts: %s is not unpacked frames\n", raw);
        return 1;
    }
    const unsigned char *pixels = (const unsigned char *)map + sizeof h;
    char scratch[] = "/tmp/plovika-writers-XXXXXX";
    if (!mkdtemp(scratch)) {
        perror("mkdtemp");
        return 1;
    }
    int threads = share_cores(false, (int)h.width, (int)h.height).workers;
    std::atomic<size_t> next{0};
    std::atomic<bool> written{true};
    double start = monotonic_seconds();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < h.count;) {
                char name[40];
                snprintf(name, sizeof name, "/frame_%06zu.png", i);
                std::string path = scratch + std::string(name), part = path + ".part";
                if (!write_png(part, (int)h.width, (int)h.height, 3, pixels + i * frame, false,
                               1) ||
                    rename(part.c_str(), path.c_str()) != 0)
                    written = false;
            }
        });
    for (std::thread &t : pool)
        t.join();
    double taken = monotonic_seconds() - start;
    for (size_t i = 0; i < h.count; i++) {
        char name[40];
        snprintf(name, sizeof name, "/frame_%06zu.png", i);
        unlink((scratch + std::string(name)).c_str());
    }
    rmdir(scratch);
    munmap(map, (size_t)st.st_size);
    if (!written) {
        fprintf(stderr, "bench_capture_parts: could not write the frames of %s\n", raw);
        return 1;
    }
    printf("%.3f\n", taken);
    return 0;
}

static int usage() {
    fprintf(stderr, "usage: bench_capture_parts render --size WxH [--fps N] [--from S] --to S "
                    "[--folder] [DEMO_DIR]\n       bench_capture_parts unpack FRAMES_DIR RAW\n"
                    "       bench_capture_parts writers RAW\n");
    return 2;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "writers") == 0)
        return writers(argv[2]);
    if (argc == 4 && strcmp(argv[1], "unpack") == 0)
        return unpack(argv[2], argv[3]);
    if (argc < 2 || strcmp(argv[1], "render") != 0)
        return usage();
    int width = 640, height = 480, fps = 60;
    double from = 0, to = -1;
    const char *demo = PLOVIKA_DEMO_DIR;
    bool folder = false;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        bool value = i + 1 < argc;
        if (a == "--size" && value && sscanf(argv[i + 1], "%dx%d", &width, &height) == 2)
            i++;
        else if (a == "--fps" && value)
            fps = atoi(argv[++i]);
        else if (a == "--from" && value)
            from = atof(argv[++i]);
        else if (a == "--to" && value)
            to = atof(argv[++i]);
        else if (a == "--folder")
            folder = true;
        else if (a[0] != '-')
            demo = argv[i];
        else
            return usage();
    }
    if (width < 2 || height < 2 || fps < 1 || to <= from)
        return usage();
    return render(width, height, fps, from, to, demo, folder);
}
