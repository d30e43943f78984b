// Offline renderer of chosen demo frames, for the README's gallery:
//
//     capture OUTDIR MS...
//
// Run it in a directory that holds pictures/ (the build's demo directory), with DISPLAY naming an
// X server with GLX; a private Xvfb will do. It opens the demo's window (windowed, 640x480) and
// plays the timeline on a simulated clock that advances 1000/60 ms per frame, cut to whole
// milliseconds, from 0, drawing every frame up to each requested time, so that what carries from
// frame to frame (blending left on, the lagging clear colour, the distortion phase) is as in a
// real run at 60 frames per second. The frame at each requested millisecond is written to
// OUTDIR/frame_MS.png (MS zero-padded to six digits). No sound is played.
#include "main.h"
#include "xlib.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include "png_write.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

static long long simulated_ms;

static long long simulated_clock() {
    return simulated_ms;
}

// Set for the frame to be written: its pixels, RGB bottom row first, are taken just before the
// buffer swap, since what the back buffer holds after a swap is undefined.
static bool keep_frame;
static std::vector<unsigned char> kept;

static void keep_and_swap() {
    if (keep_frame) {
        kept.resize(size_t(GLWin.width) * GLWin.height * 3);
        glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, GLWin.width, GLWin.height, GL_RGB, GL_UNSIGNED_BYTE, kept.data());
    }
    swapGLWindow();
}

static void draw_at(long long ms) {
    simulated_ms = ms;
    drawGLScene();
}

static bool parse_ms(const char *text, long long *ms) {
    char *end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno || end == text || *end || v < 0)
        return false;
    *ms = v;
    return true;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s OUTDIR MS...\n", argv[0]);
        return 2;
    }
    std::string outdir = argv[1];
    std::vector<long long> times;
    for (int i = 2; i < argc; i++) {
        long long ms;
        if (!parse_ms(argv[i], &ms)) {
            fprintf(stderr, "not a time in milliseconds: %s\n", argv[i]);
            return 2;
        }
        times.push_back(ms);
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());

    clock_reading = simulated_clock;
    present_frame = keep_and_swap;
    simulated_ms = 0;
    if (!createGLWindow("PLOVIKA", 640, 480, 0))
        return 1;
    // Only a direct context gets its pictures loaded.
    if (!glXIsDirect(GLWin.display, GLWin.context)) {
        fprintf(stderr, "the GL context is not direct: no pictures were loaded\n");
        killGLWindow();
        return 1;
    }
    starttime = clock_reading();

    int status = 0;
    long long frame = 0;
    for (long long ms : times) {
        while (frame * 1000 / 60 < ms) {
            draw_at(frame * 1000 / 60);
            frame++;
        }
        // A requested time between two frame times is drawn as one more frame of its own.
        if (frame * 1000 / 60 == ms)
            frame++;
        keep_frame = true;
        draw_at(ms);
        keep_frame = false;
        char name[32];
        snprintf(name, sizeof name, "/frame_%06lld.png", ms);
        std::string path = outdir + name;
        // GL's rows start at the bottom, a PNG's at the top.
        if (write_png(path, GLWin.width, GLWin.height, 3, kept.data(), true)) {
            printf("%s\n", path.c_str());
        } else {
            fprintf(stderr, "could not write %s\n", path.c_str());
            status = 1;
        }
    }
    killGLWindow();
    return status;
}
