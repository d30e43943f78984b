// Frame cost of each section of the timeline, drawn in-process through drawGLScene on a GLX
// window of its own, against two references measured in the same run, round by round:
//
//     bench_frames [--rounds N] [--frames N] [--size WxH] [DEMO_DIR]
//
// - the empty frame: clear and swap, nothing drawn;
// - the section's floor: the same geometry, textures, matrices and blending, but with every
//   texture coordinate computed beforehand and drawn from client arrays (glDrawArrays).
// Each round times a batch of frames of every kind, in an order that rotates from round to round;
// the table gives medians over the rounds and the ratios formed within each round.
#include "loleffekter.h"
#include "bench_x.h"
#include "main.h"
#include "scene_time.h"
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

// ---- The floors: each section's GL state and geometry, drawn from arrays made beforehand.

struct Arrays {
    std::vector<float> vertices; // x, y, z
    std::vector<float> texcoords;
};

static Arrays grid_arrays(float phase, int type) {
    Arrays a;
    const int size = 64, step = 4;
    float half = size / 2.0;
    for (int i = 0; i < size; i += step) {
        for (int j = 0; j < size; j += step) {
            const int corners[4][2] = {{i, j}, {i, j + step}, {i + step, j + step}, {i + step, j}};
            for (const auto &c : corners) {
                float s, t;
                make_distortion(c[0], c[1], &s, &t, phase, type);
                a.texcoords.insert(a.texcoords.end(), {s, t});
                a.vertices.insert(a.vertices.end(), {c[0] - half, c[1] - half, 0.0f});
            }
        }
    }
    return a;
}

static Arrays quad_arrays(float x, float y) {
    return {{-x, -y, 0, -x, y, 0, x, y, 0, x, -y, 0}, {0, 1, 0, 0, 1, 0, 1, 1}};
}

static void draw_arrays(const Arrays &a, int slot) {
    glBindTexture(GL_TEXTURE_2D, textures[slot].gl_name);
    glVertexPointer(3, GL_FLOAT, 0, a.vertices.data());
    glTexCoordPointer(2, GL_FLOAT, 0, a.texcoords.data());
    glDrawArrays(GL_QUADS, 0, (GLsizei)(a.vertices.size() / 3));
}

// The grids of the floors, made for the phase of the frame the section is timed at.
static Arrays grid1, grid2, grid3a, grid3b;
static const long long cases_ms_flash_grid = 30000;
static const Arrays overlay = quad_arrays(1, 1), banner = quad_arrays(10, 2),
                    picture = quad_arrays(1.6f, 1), card = quad_arrays(1, 1),
                    last_banner = quad_arrays(0.5f, 0.125f);

// The floors' grids take the phase of the step the section's frames are timed at, so that both
// sample the texture alike; they are made before the clock starts.
static float phase_at(long long ms) {
    return warp_phase(scene_step_at((double)ms));
}

static void make_floor_grids() {
    grid1 = grid_arrays(phase_at(3000), 4);
    grid2 = grid_arrays(phase_at(22000), 7);
    grid3a = grid_arrays(cases_ms_flash_grid / 1000.0f + 1, 5);
    grid3b = grid_arrays(phase_at(45000), 8);
}

static void floor_fade_in() {
    glEnable(GL_TEXTURE_2D);
    glLoadIdentity();
    glTranslatef(0, 0, -60);
    float c = t_time / 5000;
    glColor3f(c, c, c);
    draw_arrays(grid1, 2);
    glEnable(GL_BLEND);
    glLoadIdentity();
    glColor3f(1, 1, 1);
    draw_arrays(overlay, 0);
    glDisable(GL_BLEND);
}

static void floor_banner() {
    glEnable(GL_TEXTURE_2D);
    glLoadIdentity();
    glTranslatef(0, 0, -40);
    draw_arrays(grid2, 1);
    glBlendFunc(GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR);
    glEnable(GL_BLEND);
    glLoadIdentity();
    glTranslatef(45 - t_time / 500, 0.4f, -4);
    draw_arrays(banner, 3);
}

static void floor_flash_background() {
    float v = (float)sin(t_time / 50.0);
    glClearColor(v, v, v, 1);
    glBlendFunc(GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR);
    glEnable(GL_BLEND);
    glLoadIdentity();
    glTranslatef(0, 0, (float)(0.1 * sin(t_time / 10.0) - 71.3));
}

static void floor_flash_grid() {
    floor_flash_background();
    glEnable(GL_TEXTURE_2D);
    draw_arrays(grid3a, 1);
}

static void floor_flash_picture() {
    floor_flash_background();
    glEnable(GL_TEXTURE_2D);
    glTranslatef(0, 0, 68);
    draw_arrays(picture, 1);
    glBlendFunc(GL_ONE_MINUS_SRC_COLOR, GL_SRC_COLOR);
    glEnable(GL_BLEND);
    glLoadIdentity();
    glTranslatef(0, 0, -70);
    draw_arrays(grid3b, 2);
}

static void floor_final() {
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_TEXTURE_2D);
    glLoadIdentity();
    glTranslatef(0, 0, -2);
    draw_arrays(card, 4);
}

static void floor_final_banner() {
    floor_final();
    glLoadIdentity();
    glTranslatef(0, 0, -1.9f);
    draw_arrays(last_banner, 5);
}

// Where each section is timed (the gallery's moments) and its floor.
struct Case {
    long long ms;
    void (*floor)();
};
static const Case cases[] = {
    {3000, floor_fade_in},        {22000, floor_banner}, {cases_ms_flash_grid, floor_flash_grid},
    {45000, floor_flash_picture}, {62000, floor_final},  {66000, floor_final_banner},
};
static const int ncases = sizeof cases / sizeof cases[0];

// ---- The three kinds of frame.

static int current_case;

static void section_frame() {
    fixed_ms = cases[current_case].ms;
    drawGLScene();
}

static void empty_frame() {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    swap_own_window();
}

static void floor_frame() {
    t_time = (float)cases[current_case].ms;
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnableClientState(GL_VERTEX_ARRAY);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    cases[current_case].floor();
    glDisableClientState(GL_VERTEX_ARRAY);
    glDisableClientState(GL_TEXTURE_COORD_ARRAY);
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
                if (kind == 1)
                    make_floor_grids();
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
        int row = timeline_section((float)cases[k].ms);
        printf("| %s (%.0f s) | %s | %s | %s | %s | %s |\n", row >= 0 ? timeline[row].key : "?",
               cases[k].ms / 1000.0, figure(section_ms[k], "%.3f").c_str(),
               figure(floor_ms[k], "%.3f").c_str(), figure(empty_ms, "%.3f").c_str(),
               figure(vs_empty[k], "%.2f").c_str(), figure(vs_floor[k], "%.2f").c_str());
    }
    printf("\n%dx%d window on %s (%s), %d rounds of %d frames of each kind; median (min–max) over "
           "the rounds, ratios formed within each round.\n",
           width, height, (const char *)glGetString(GL_RENDERER),
           (const char *)glGetString(GL_VERSION), rounds, frames);
    return 0;
}
