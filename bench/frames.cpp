// SPDX-License-Identifier: MIT
// Frame cost of each section of the timeline, drawn in-process through drawGLScene on a GLX
// window of its own, against two references measured in the same run, round by round:
//
//     bench_frames [--rounds N] [--frames N] [--size WxH] [DEMO_DIR]
//
// - the empty frame: clear and swap, nothing drawn;
// - the section's floor: the very same frame, recorded once from drawGLScene into a display
//   list, so that its geometry, texture coordinates and state changes are computed beforehand.
// Each round times a batch of frames of every kind, in an order that rotates from round to round;
// the table gives medians over the rounds and the ratios formed within each round.
#include "bench_x.h"
#include "main.h"
#include "png_load.h"
#include "xlib.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef PLOVIKA_DEMO_DIR
#define PLOVIKA_DEMO_DIR "demo"
#endif

static Display *display;
static Window window;
static long long fixed_ms;

static long long fixed_clock() {
    return fixed_ms;
}

static void swap_own_window() {
    glXSwapBuffers(display, window);
}

static bool open_window(int width, int height) {
    display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XVisualInfo *vi = choose_demo_visual(display, DefaultScreen(display));
    if (!vi)
        return false;
    GLXContext context = glXCreateContext(display, vi, nullptr, True);
    if (!context)
        return false;
    window = override_window(display, vi, width, height, StructureNotifyMask);
    XMapRaised(display, window);
    XEvent ev;
    do {
        XNextEvent(display, &ev);
    } while (ev.type != MapNotify);
    XFree(vi);
    return glXMakeCurrent(display, window, context) && glXIsDirect(display, context);
}

// ---- The floors: each section's own frame at its case's time, recorded once.

// Where each section is timed (the gallery's moments).
static const long long cases[] = {3000, 22000, 30000, 45000, 62000, 66000};
static const int ncases = sizeof cases / sizeof cases[0];

// A floor is the real frame's GL calls compiled into a display list: the driver keeps the
// geometry, the texture coordinates and the state changes the section made, so replaying it
// costs what the drawing costs without the scene's own work (the distortion, immediate mode).
static GLuint floor_lists;

static void record_floors() {
    floor_lists = glGenLists(ncases);
    FrameDriver drawing = frame_driver(), recording = drawing;
    recording.present = nullptr;
    for (int k = 0; k < ncases; k++) {
        fixed_ms = cases[k];
        // A frame at that time first, so that the recorded one finds the state its step leaves.
        drawGLScene();
        use_frame_driver(recording);
        glNewList(floor_lists + k, GL_COMPILE);
        drawGLScene();
        glEndList();
        use_frame_driver(drawing);
    }
}

// ---- The three kinds of frame.

static int current_case;

static void section_frame() {
    fixed_ms = cases[current_case];
    drawGLScene();
}

static void empty_frame() {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    swap_own_window();
}

static void floor_frame() {
    glCallList(floor_lists + current_case);
    swap_own_window();
}

// Milliseconds per frame over a batch; every frame has reached the X server when the clock stops.
static double batch(void (*frame)(), int frames) {
    for (int i = 0; i < 3; i++)
        frame();
    glFinish();
    XSync(display, False);
    double t0 = monotonic_ms();
    for (int i = 0; i < frames; i++)
        frame();
    glFinish();
    XSync(display, False);
    return (monotonic_ms() - t0) / frames;
}

static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static std::string figure(const std::vector<double> &v, const char *fmt) {
    char a[32], b[32], c[32], out[128];
    snprintf(a, sizeof a, fmt, median(v));
    snprintf(b, sizeof b, fmt, *std::min_element(v.begin(), v.end()));
    snprintf(c, sizeof c, fmt, *std::max_element(v.begin(), v.end()));
    snprintf(out, sizeof out, "%s (%s–%s)", a, b, c);
    return out;
}

int main(int argc, char **argv) {
    int rounds = 15, frames = 40, width = 640, height = 480;
    const char *demo_dir = PLOVIKA_DEMO_DIR;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--frames") && i + 1 < argc)
            frames = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--size") && i + 1 < argc)
            sscanf(argv[++i], "%dx%d", &width, &height);
        else
            demo_dir = argv[i];
    }
    if (rounds < 1 || frames < 1 || width < 16 || height < 16) {
        fprintf(stderr, "usage: %s [--rounds N] [--frames N] [--size WxH] [DEMO_DIR]\n", argv[0]);
        return 2;
    }
    if (!open_window(width, height)) {
        fprintf(stderr, "bench_frames: no direct GL context on the display\n");
        return 1;
    }
    if (chdir(demo_dir) != 0) {
        perror(demo_dir);
        return 1;
    }
    use_frame_driver({fixed_clock, swap_own_window, (unsigned)width, (unsigned)height, 0, 0});
    initGL();
    record_floors();

    // Times per round: [case][0 section, 1 floor], and the empty frame's per round.
    std::vector<std::vector<double>> section_ms(ncases), floor_ms(ncases), vs_empty(ncases),
        vs_floor(ncases);
    std::vector<double> empty_ms;
    for (int r = 0; r < rounds; r++) {
        double empty = 0;
        int nempty = 0;
        for (int k = 0; k < ncases; k++) {
            current_case = k;
            // Section, floor and empty frame in an order that rotates with the round, so that
            // none of them always runs first after a change of state.
            double t[3];
            for (int m = 0; m < 3; m++) {
                int kind = (m + r + k) % 3;
                t[kind] = batch(kind == 0   ? section_frame
                                : kind == 1 ? floor_frame
                                            : empty_frame,
                                frames);
            }
            section_ms[k].push_back(t[0]);
            floor_ms[k].push_back(t[1]);
            vs_empty[k].push_back(t[0] / t[2]);
            vs_floor[k].push_back(t[0] / t[1]);
            empty += t[2];
            nempty++;
        }
        empty_ms.push_back(empty / nempty);
    }

    printf(
        "| section (timed at) | frame, ms | floor, ms | empty frame, ms | × empty | × floor |\n");
    printf("|---|---|---|---|---|---|\n");
    for (int k = 0; k < ncases; k++) {
        int row = timeline_section((float)cases[k]);
        printf("| %s (%.0f s) | %s | %s | %s | %s | %s |\n", row >= 0 ? timeline[row].key : "?",
               cases[k] / 1000.0, figure(section_ms[k], "%.3f").c_str(),
               figure(floor_ms[k], "%.3f").c_str(), figure(empty_ms, "%.3f").c_str(),
               figure(vs_empty[k], "%.2f").c_str(), figure(vs_floor[k], "%.2f").c_str());
    }
    printf("\n%dx%d window on %s (%s), %d rounds of %d frames of each kind; median (min–max) over "
           "the rounds, ratios formed within each round.\n",
           width, height, (const char *)glGetString(GL_RENDERER),
           (const char *)glGetString(GL_VERSION), rounds, frames);
    return 0;
}
