// SPDX-License-Identifier: MIT
// Frame cost of each section of the timeline, drawn in-process through drawGLScene on a GLX
// window of its own, against two references measured in the same run, round by round:
//
//     bench_frames [--rounds N] [--frames N] [--size WxH] [DEMO_DIR]
//
// - the empty frame: clear and swap, nothing drawn;
// - the section's floor: the very same frame, recorded once from drawGLScene into a display
//   list, so that its geometry, texture coordinates and state changes are computed beforehand;
// - the section's fill floor: what the frame must fill, its fragments (counted by an occlusion
//   query over the recorded frame: its pixels times its layers), at the renderer's fill rate
//   measured in the same round (window-filling textured, blended quads), plus the empty frame.
// Each round times a batch of frames of every kind, in an order that rotates from round to round;
// the table gives medians over the rounds and the ratios formed within each round.
// glBeginQuery is GL 1.5, declared only with the extension prototypes.
#define GL_GLEXT_PROTOTYPES 1
#include "bench_x.h"
#include "main.h"
#include "png_load.h"
#include "xlib.h"

#include <GL/gl.h>
#include <GL/glext.h>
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

// The fragments each recorded frame fills: its pixels times its layers. With no depth test
// (the scene draws without one) every fragment drawn passes and is counted.
static std::vector<double> fragments(ncases);

static void count_fragments() {
    GLuint query;
    glGenQueries(1, &query);
    for (int k = 0; k < ncases; k++) {
        glBeginQuery(GL_SAMPLES_PASSED, query);
        glCallList(floor_lists + k);
        glEndQuery(GL_SAMPLES_PASSED);
        GLuint samples = 0;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &samples);
        fragments[k] = samples;
    }
    glDeleteQueries(1, &query);
}

// ---- The fill rate: layers of window-filling quads, textured and blended as the scene's grids
// and banner are, from a texture of the pictures' kind (RGBA, repeated, linear filtering).

static const int fill_layers = 8;
static GLuint fill_texture;
static int window_width, window_height;

static void make_fill_texture() {
    std::vector<unsigned char> px(256 * 256 * 4);
    for (size_t i = 0; i < px.size(); i++)
        px[i] = (unsigned char)(i * 2654435761u >> 13);
    glGenTextures(1, &fill_texture);
    glBindTexture(GL_TEXTURE_2D, fill_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 256, 256, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    glBindTexture(GL_TEXTURE_2D, 0);
}

static void fill_frame() {
    glPushAttrib(GL_ALL_ATTRIB_BITS);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glViewport(0, 0, window_width, window_height);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, fill_texture);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glBegin(GL_QUADS);
    for (int l = 0; l < fill_layers; l++) {
        float s = 0.1f * l;
        glColor4f(1, 1, 1, 0.5f);
        glTexCoord2f(s, 0);
        glVertex2f(-1, -1);
        glTexCoord2f(s + 2.5f, 0);
        glVertex2f(1, -1);
        glTexCoord2f(s + 2.5f, 2);
        glVertex2f(1, 1);
        glTexCoord2f(s, 2);
        glVertex2f(-1, 1);
    }
    glEnd();
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glPopAttrib();
    swap_own_window();
}

// ---- The kinds of frame.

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
    window_width = width;
    window_height = height;
    initGL();
    record_floors();
    count_fragments();
    make_fill_texture();

    // Times per round: [case][0 section, 1 floor, 2 empty, 3 fill], and what they give.
    const double pixels = double(width) * height;
    std::vector<std::vector<double>> section_ms(ncases), floor_ms(ncases), vs_empty(ncases),
        vs_floor(ncases), fill_floor_ms(ncases), vs_fill(ncases);
    std::vector<double> empty_ms, fill_ns;
    for (int r = 0; r < rounds; r++) {
        double empty = 0, per_fragment = 0;
        for (int k = 0; k < ncases; k++) {
            current_case = k;
            // The kinds in an order that rotates with the round, so that none of them always
            // runs first after a change of state.
            double t[4];
            for (int m = 0; m < 4; m++) {
                int kind = (m + r + k) % 4;
                t[kind] = batch(kind == 0   ? section_frame
                                : kind == 1 ? floor_frame
                                : kind == 2 ? empty_frame
                                            : fill_frame,
                                frames);
            }
            // The fill rate beside this section's frames: ms a fragment over the empty frame.
            double ms_a_fragment = std::max(0.0, t[3] - t[2]) / (fill_layers * pixels);
            double fill_floor = t[2] + fragments[k] * ms_a_fragment;
            section_ms[k].push_back(t[0]);
            floor_ms[k].push_back(t[1]);
            fill_floor_ms[k].push_back(fill_floor);
            vs_empty[k].push_back(t[0] / t[2]);
            vs_floor[k].push_back(t[0] / t[1]);
            vs_fill[k].push_back(t[0] / fill_floor);
            empty += t[2] / ncases;
            per_fragment += ms_a_fragment * 1e6 / ncases;
        }
        empty_ms.push_back(empty);
        fill_ns.push_back(per_fragment);
    }

    printf("| section (timed at) | frame, ms | floor, ms | layers | fill floor, ms | empty frame, "
           "ms | × empty | × floor | × fill floor |\n");
    printf("|---|---|---|---|---|---|---|---|---|\n");
    for (int k = 0; k < ncases; k++) {
        int row = timeline_section((float)cases[k]);
        printf("| %s (%.0f s) | %s | %s | %.2f | %s | %s | %s | %s | %s |\n",
               row >= 0 ? timeline[row].key : "?", cases[k] / 1000.0,
               figure(section_ms[k], "%.3f").c_str(), figure(floor_ms[k], "%.3f").c_str(),
               fragments[k] / pixels, figure(fill_floor_ms[k], "%.3f").c_str(),
               figure(empty_ms, "%.3f").c_str(), figure(vs_empty[k], "%.2f").c_str(),
               figure(vs_floor[k], "%.2f").c_str(), figure(vs_fill[k], "%.2f").c_str());
    }
    printf("\n%dx%d window on %s (%s), %d rounds of %d frames of each kind; median (min–max) over "
           "the rounds, ratios formed within each round. Layers: the fragments the frame fills "
           "over its pixels. Fill rate: %s ns a fragment (%d textured, blended window-filling "
           "layers, over the empty frame).\n",
           width, height, (const char *)glGetString(GL_RENDERER),
           (const char *)glGetString(GL_VERSION), rounds, frames, figure(fill_ns, "%.2f").c_str(),
           fill_layers);
    return 0;
}
