// SPDX-License-Identifier: MIT
// The icon maker: every icon pixel is the mean of the area of the picture it covers, also at a
// size that does not divide the picture's, and it refuses what it cannot shrink.
#include <gtest/gtest.h>

#include "png_read.h"
#include "png_write.h"
#include "proc.h"
#include "status.h"

#include <string>
#include <vector>

namespace {

struct IconCase {
    const char *what;
    int side, size;
    std::vector<int> picture; // side x side grey levels, row by row
    std::vector<int> icon;    // size x size grey levels the icon must hold
};

TEST(MakeIcon, EachPixelIsTheMeanOfTheAreaItCovers) {
    const IconCase cases[] = {
        {"blocks",
         4,
         2,
         {0, 0, 200, 200, 0, 0, 200, 200, 10, 20, 30, 40, 50, 60, 70, 80},
         {0, 200, 35, 55}},
        // 3 into 2: the middle row and column count half to each side.
        {"thirds", 3, 2, {0, 90, 180, 90, 90, 90, 180, 90, 0}, {50, 130, 130, 50}},
        {"a quarter rounds down", 2, 1, {0, 1, 0, 0}, {0}},
        {"a half rounds up", 2, 1, {1, 1, 0, 0}, {1}},
        {"same size", 2, 2, {5, 6, 7, 8}, {5, 6, 7, 8}},
    };
    for (const IconCase &c : cases) {
        ScratchDir dir{"icon"};
        std::vector<unsigned char> rgb;
        for (int v : c.picture)
            rgb.insert(rgb.end(), {(unsigned char)v, (unsigned char)(255 - v), 7});
        ASSERT_TRUE(write_png(dir.path + "/p.png", c.side, c.side, 3, rgb.data()));
        RunResult r =
            run({MAKE_ICON, dir.path + "/p.png", std::to_string(c.size), dir.path + "/i.png"});
        ASSERT_TRUE(exited_with(r.status, 0)) << c.what << ": " << r.err;
        int w = 0, h = 0;
        std::vector<unsigned char> icon;
        ASSERT_TRUE(read_png_rgb(dir.path + "/i.png", &w, &h, &icon)) << c.what;
        ASSERT_EQ(w, c.size);
        ASSERT_EQ(h, c.size);
        std::vector<int> red, green;
        for (size_t i = 0; i < icon.size(); i += 3) {
            red.push_back(icon[i]);
            green.push_back(icon[i + 1]);
            EXPECT_EQ(icon[i + 2], 7) << c.what;
        }
        EXPECT_EQ(red, c.icon) << c.what;
        // The channels are shrunk alike: 255 - v averages to 255 minus the mean, give or take
        // the rounding of a half.
        for (size_t i = 0; i < red.size(); i++)
            EXPECT_NEAR(green[i], 255 - red[i], 1) << c.what;
    }
}

TEST(MakeIcon, RefusesWhatItCannotShrink) {
    ScratchDir dir{"icon"};
    std::vector<unsigned char> rgb(4 * 2 * 3, 100);
    ASSERT_TRUE(write_png(dir.path + "/wide.png", 4, 2, 3, rgb.data()));
    ASSERT_TRUE(write_png(dir.path + "/small.png", 2, 2, 3, rgb.data()));
    struct Case {
        std::string picture, size;
    } cases[] = {{"wide.png", "2"}, {"small.png", "3"}, {"small.png", "0"}, {"none.png", "1"}};
    for (const Case &c : cases) {
        RunResult r = run({MAKE_ICON, dir.path + "/" + c.picture, c.size, dir.path + "/i.png"});
        EXPECT_TRUE(exited_with(r.status, 1)) << c.picture << " " << c.size;
        EXPECT_NE(r.err.find(c.picture), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dir.path + "/i.png"), "") << c.picture << " " << c.size;
    }
}

} // namespace
