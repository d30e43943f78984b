// SPDX-License-Identifier: MIT
// The flashing of 28-32 s on a wide frame: the clear colour changes from frame to frame, and the
// bars beside the 4:3 picture must stay black through it. A capture gives those frames in
// seconds; the window shares the capture's letterbox and clearing code, and its own placement of
// the picture on wide screens is checked live by SpineLetterbox.
#include <gtest/gtest.h>

#include "capture_run.h"
#include "png_read.h"

#include <set>

namespace {

// 960x540: the 720x540 picture between bars 120 wide.
const int kW = 960, kH = 540, kX = 120, kPictureW = 720;

struct Frame {
    std::vector<unsigned char> rgb;
    int w = 0, h = 0;
    unsigned at(int x, int y) const {
        const unsigned char *p = &rgb[(size_t(y) * w + x) * 3];
        return unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
    }
};

TEST(CaptureLetterboxFlash, BarsStayBlackWhileTheScreenFlashes) {
    ScratchDir dir{"flash"};
    RunResult r =
        run_plovika({"--capture", "frames", "--size", std::to_string(kW) + "x" + std::to_string(kH),
                     "--fps", "10", "--from", "28.3", "--to", "31.7"},
                    dir.path);
    ASSERT_TRUE(exited_with(r.status, 0)) << r.err;
    int frames = 0, lit = 0;
    std::set<unsigned> centre_colours;
    for (int i = 0;; i++) {
        char name[64];
        snprintf(name, sizeof name, "/frames/frame_%06d.png", i);
        Frame f;
        if (!read_png_rgb(dir.path + name, &f.w, &f.h, &f.rgb))
            break;
        SCOPED_TRACE(name);
        ASSERT_EQ(f.w, kW);
        ASSERT_EQ(f.h, kH);
        frames++;
        long lit_bars = 0, edge = 0, lit_edge = 0;
        for (int y = 0; y < kH; y++) {
            for (int x = 0; x < kW; x++) {
                bool inside = x >= kX && x < kX + kPictureW;
                bool on = f.at(x, y) != 0;
                if (!inside)
                    lit_bars += on;
                else if (x == kX || x == kX + kPictureW - 1 || y == 0 || y == kH - 1)
                    edge++, lit_edge += on;
            }
        }
        EXPECT_EQ(lit_bars, 0) << "lit pixels outside the picture";
        // The picture reaches its edges: the flash fills all of it.
        lit += lit_edge >= edge * 9 / 10;
        centre_colours.insert(f.at(kX + kPictureW / 2, kH / 2));
    }
    EXPECT_EQ(frames, 34);
    EXPECT_GT(lit, 0) << "the picture never showed to its edges";
    EXPECT_GT(centre_colours.size(), 2u) << "the screen did not flash";
}

} // namespace
