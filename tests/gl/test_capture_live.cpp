// SPDX-License-Identifier: MIT
// A captured frame is the frame a live run draws: the demo's frames drawn here on the tests' own
// GLX window at the capture's frame times, with all the state a run carries from frame to frame,
// against the PNG frames that the program's offline capture (EGL, no display) writes.
#include <gtest/gtest.h>

#include "glcontext.h"
#include "main.h"
#include "png_read.h"
#include "proc.h"
#include "status.h"
#include "xlib.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

const int W = 640, H = 480;
// An odd rate, so that most frame times are cut to the millisecond.
const int kFps = 7;
const int kFrames = 66 * kFps;
// A window's rows lie the other way up in memory from a framebuffer object's, and where a
// nearest-filtered texel edge falls exactly on a pixel centre the two can round apart: a few
// dozen pixels at the edges of features, never more than this many in a frame. A wrong frame
// time, phase, random number or carried state changes far more.
const int kStrayPixels = W * H / 1000;

long long live_ms;
long long live_clock() {
    return live_ms;
}

std::string kept;
void keep_and_swap() {
    kept = read_back_buffer(W, H);
    swap_test_window();
}

TEST(CaptureLive, EveryCapturedFrameIsTheLiveFrame) {
    ScratchDir dir{"live"};
    RunResult r = run({PLOVIKA_BINARY, "--capture", dir.path + "/frames", "--data",
                       PLOVIKA_DEMO_DIR, "--fps", std::to_string(kFps), "--to", "66"},
                      {"DISPLAY="}, 240);
    ASSERT_TRUE(exited_with(r.status, 0)) << r.err;

    // A run in this process, as the demo's own starts: its pictures and a fresh context.
    ASSERT_EQ(chdir(PLOVIKA_DEMO_DIR), 0);
    const long long start = 1000;
    use_frame_driver({live_clock, keep_and_swap, 640, 480, 0, start});
    initGL();

    int alike = 0;
    for (int k = 0; k < kFrames; k++) {
        live_ms = start + (long long)k * 1000 / kFps;
        drawGLScene();
        char name[32];
        snprintf(name, sizeof name, "/frames/frame_%06d.png", k);
        int w = 0, h = 0;
        std::vector<unsigned char> rgb;
        ASSERT_TRUE(read_png_rgb(dir.path + name, &w, &h, &rgb)) << name;
        ASSERT_EQ(w, W);
        ASSERT_EQ(h, H);
        int stray = 0;
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                const unsigned char *live = (const unsigned char *)&kept[(size_t(y) * W + x) * 4];
                const unsigned char *cap = &rgb[(size_t(H - 1 - y) * W + x) * 3];
                int d = 0;
                for (int c = 0; c < 3; c++)
                    d = std::max(d, std::abs(live[c] - cap[c]));
                stray += d > 2;
            }
        }
        EXPECT_LE(stray, kStrayPixels) << "frame " << k << " at " << live_ms - start << " ms";
        alike += stray == 0;
    }
    // In most frames no pixel is more than 2 levels off.
    EXPECT_GT(alike, kFrames / 3);
    printf("%d of %d frames within 2 levels in every pixel\n", alike, kFrames);
}

} // namespace
