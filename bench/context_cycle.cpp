// SPDX-License-Identifier: MIT
// The context cycle of one window switch and nothing else, for the GL driver's own memory growth:
//
//     bench_context_cycle [CYCLES] [--textures] [--trim] [--keep-display]
//
// Each cycle opens the display, makes a visual, context and 640x480 window, makes it current,
// draws and swaps one frame, then releases and destroys the context and closes the display, as a
// switch does. With --textures each context also gets textures of the demo's picture sizes; with
// --trim, malloc_trim hands the heap's free pages back after every cycle; with --keep-display
// all cycles share one connection. Prints the resident memory after the first cycle and after the
// last, in all and by kind, and the median time of a cycle.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <malloc.h>
#include <cstdlib>
#include "bench_x.h"

#include <cstring>
#include <vector>

static Resident resident() {
    return read_resident("/proc/self/status");
}

// The demo's pictures: checkerboard, lol, back, test, scroll, lolsex, error.
static const int picture_sizes[][3] = {{64, 64, 4},    {16, 16, 1},   {512, 256, 3}, {256, 256, 3},
                                       {2048, 512, 3}, {512, 512, 3}, {256, 64, 3}};

// With keep_display one connection serves every cycle, and each cycle destroys its window and
// colormap itself: what a switch would cost if it kept the display open.
static bool cycle(bool textures, bool keep_display) {
    static Display *kept;
    Display *display = keep_display && kept ? kept : XOpenDisplay(nullptr);
    if (!display)
        return false;
    if (keep_display)
        kept = display;
    XVisualInfo *vi = choose_demo_visual(display, DefaultScreen(display));
    if (!vi)
        return false;
    GLXContext context = glXCreateContext(display, vi, nullptr, True);
    Colormap colormap;
    Window window = override_window(display, vi, 640, 480, 0, &colormap);
    XFree(vi);
    XMapRaised(display, window);
    glXMakeCurrent(display, window, context);
    if (textures) {
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        for (const auto &p : picture_sizes) {
            std::vector<unsigned char> pixels((size_t)p[0] * p[1] * p[2], 128);
            GLuint name;
            glGenTextures(1, &name);
            glBindTexture(GL_TEXTURE_2D, name);
            GLenum format = p[2] == 1 ? GL_LUMINANCE : p[2] == 3 ? GL_RGB : GL_RGBA;
            glTexImage2D(GL_TEXTURE_2D, 0, format, p[0], p[1], 0, format, GL_UNSIGNED_BYTE,
                         pixels.data());
        }
        glEnable(GL_TEXTURE_2D);
    }
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(-1, -1);
    glTexCoord2f(0, 1);
    glVertex2f(-1, 1);
    glTexCoord2f(1, 1);
    glVertex2f(1, 1);
    glTexCoord2f(1, 0);
    glVertex2f(1, -1);
    glEnd();
    glXSwapBuffers(display, window);
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    if (keep_display) {
        XDestroyWindow(display, window);
        XFreeColormap(display, colormap);
        XSync(display, False);
    } else {
        XCloseDisplay(display);
    }
    return true;
}

int main(int argc, char **argv) {
    int cycles = 21;
    bool textures = false, trim = false, keep_display = false;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--textures"))
            textures = true;
        else if (!strcmp(argv[i], "--trim"))
            trim = true;
        else if (!strcmp(argv[i], "--keep-display"))
            keep_display = true;
        else
            cycles = atoi(argv[i]);
    }
    if (cycles < 2) {
        fprintf(stderr, "usage: %s [CYCLES >= 2] [--textures]\n", argv[0]);
        return 2;
    }
    if (!cycle(textures, keep_display)) {
        fprintf(stderr, "bench_context_cycle: no display or visual\n");
        return 1;
    }
    if (trim)
        malloc_trim(0);
    size_t first_heap = mallinfo2().uordblks;
    Resident first = resident();
    std::vector<double> ms;
    for (int i = 1; i < cycles; i++) {
        double t0 = monotonic_ms();
        cycle(textures, keep_display);
        if (trim)
            malloc_trim(0);
        ms.push_back(monotonic_ms() - t0);
    }
    std::sort(ms.begin(), ms.end());
    Resident last = resident();
    size_t last_heap = mallinfo2().uordblks;
    // KiB after the first cycle and after the last: resident in all, anonymous, file, shared,
    // and the bytes malloc has handed out and not had back; then the median cycle in ms.
    printf("%ld %ld %ld %ld %ld %ld %ld %ld %zu %zu %.1f\n", first.total, last.total, first.anon,
           last.anon, first.file, last.file, first.shmem, last.shmem, first_heap / 1024,
           last_heap / 1024, ms[ms.size() / 2]);
    return 0;
}
