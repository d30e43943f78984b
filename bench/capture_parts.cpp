// SPDX-License-Identifier: MIT
// The capture's parts alone, for scripts/capture-table.sh: the drawing of a span with no
// read-back, and the PNG writers on frames a capture wrote. Each prints its wall seconds.
//
//     bench_capture_parts render --size WxH [--fps N] [--from S] --to S [DEMO_DIR]
//     bench_capture_parts writers FRAMES_DIR
//
// Both take the share of the cores a capture would take on the same cores (run them under the
// same taskset): the driver's threads for the drawing, the writer threads for the PNG files.
#include "capture.h"
#include "egl_context.h"
#include "main.h"
#include "png_write.h"
#include "util.h"

#include <GL/gl.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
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

static int render(int width, int height, int fps, double from, double to, const char *demo) {
    share_with_driver(share_cores(true));
    if (chdir(demo) != 0) {
        perror(demo);
        return 1;
    }
    long first, end;
    capture_span(fps, from, to, &first, &end);
    double start = monotonic_seconds();
    if (!egl_open(width, height))
        return 1;
    FrameDriver driver = frame_driver();
    driver.width = width;
    driver.height = height;
    driver.letterbox = 1;
    driver.clock = virtual_clock;
    driver.present = finish_frame;
    driver.start = 0;
    use_frame_driver(driver);
    initGL();
    prepare_scene_at((double)((long long)first * 1000 / fps));
    for (long k = first; k < end; k++) {
        virtual_ms = (long long)k * 1000 / fps;
        drawGLScene();
    }
    printf("%.3f\n", monotonic_seconds() - start);
    egl_close();
    return 0;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

static bool read_rgb(const std::string &path, Picture &p) {
    png_image image;
    memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    image.format = PNG_FORMAT_RGB;
    p.width = (int)image.width;
    p.height = (int)image.height;
    p.rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr) != 0;
}

// The frames are read in batches, outside the time taken; each batch is written again by the
// capture's number of writer threads, at the capture's compression level, into a scratch folder.
static int writers(const char *folder) {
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
    char scratch[] = "/tmp/plovika-writers-XXXXXX";
    if (!mkdtemp(scratch)) {
        perror("mkdtemp");
        return 1;
    }
    int threads = share_cores(false).workers;
    size_t batch = size_t(threads) * 4;
    double taken = 0;
    bool ok = true;
    for (size_t at = 0; at < names.size() && ok; at += batch) {
        std::vector<Picture> pictures(std::min(batch, names.size() - at));
        for (size_t i = 0; i < pictures.size() && ok; i++)
            ok = read_rgb(names[at + i], pictures[i]);
        std::atomic<size_t> next{0};
        std::atomic<bool> written{true};
        double start = monotonic_seconds();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; t++)
            pool.emplace_back([&] {
                for (size_t i; (i = next++) < pictures.size();) {
                    const Picture &p = pictures[i];
                    char name[40];
                    snprintf(name, sizeof name, "/frame_%06zu.png", at + i);
                    std::string path = scratch + std::string(name), part = path + ".part";
                    if (!write_png(part, p.width, p.height, 3, p.rgb.data(), false, 1) ||
                        rename(part.c_str(), path.c_str()) != 0)
                        written = false;
                }
            });
        for (std::thread &t : pool)
            t.join();
        taken += monotonic_seconds() - start;
        ok = ok && written;
    }
    for (size_t i = 0; i < names.size(); i++) {
        char name[40];
        snprintf(name, sizeof name, "/frame_%06zu.png", i);
        unlink((scratch + std::string(name)).c_str());
    }
    rmdir(scratch);
    if (!ok) {
        fprintf(stderr, "bench_capture_parts: could not read or write the frames of %s\n", folder);
        return 1;
    }
    printf("%.3f\n", taken);
    return 0;
}

static int usage() {
    fprintf(stderr, "usage: bench_capture_parts render --size WxH [--fps N] [--from S] --to S "
                    "[DEMO_DIR]\n       bench_capture_parts writers FRAMES_DIR\n");
    return 2;
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "writers") == 0)
        return writers(argv[2]);
    if (argc < 2 || strcmp(argv[1], "render") != 0)
        return usage();
    int width = 640, height = 480, fps = 60;
    double from = 0, to = -1;
    const char *demo = PLOVIKA_DEMO_DIR;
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
        else if (a[0] != '-')
            demo = argv[i];
        else
            return usage();
    }
    if (width < 2 || height < 2 || fps < 1 || to <= from)
        return usage();
    return render(width, height, fps, from, to, demo);
}
