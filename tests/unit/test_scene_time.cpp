// SPDX-License-Identifier: MIT
// The scene's time model on its own: the steps of 1/60 s, the warp phase of a step against sums
// worked out in float elsewhere, and the demo's random sequence against the C library's.
#include "scene_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// Step n begins at floor(n * 1000 / 60) ms and lasts up to the millisecond before the next.
TEST(SceneTime, StepsBeginAtTheSixtyFramesASecondTimes) {
    struct {
        double ms;
        long long step, start;
    } cases[] = {{-5, 0, 0},
                 {0, 0, 0},
                 {15, 0, 0},
                 {16, 1, 16},
                 {16.9, 1, 16},
                 {32, 1, 16},
                 {33, 2, 33},
                 {50, 3, 50},
                 {999, 59, 983},
                 {1000, 60, 1000},
                 {8500, 510, 8500},
                 {8501, 510, 8500},
                 {28000, 1680, 28000},
                 {28015, 1680, 28000},
                 {28016, 1681, 28016},
                 {64000, 3840, 64000},
                 {3600000, 216000, 3600000}};
    for (auto c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(scene_step_at(c.ms), c.step);
        EXPECT_EQ(scene_step_start(c.step), c.start);
    }
    // Every millisecond belongs to the step that began last.
    for (long long n = 0; n < 20000; n++) {
        long long start = scene_step_start(n), next = scene_step_start(n + 1);
        ASSERT_LT(start, next);
        ASSERT_EQ(scene_step_at((double)start), n);
        ASSERT_EQ(scene_step_at((double)next - 1), n);
    }
}

// The sums after n additions of 0.01, each formed in double and rounded to float, as worked out
// by a separate program; asked in an order that goes back and forth over the cached sums.
TEST(SceneTime, WarpPhaseIsTheFloatSumOfItsSteps) {
    struct {
        long long n;
        float sum;
    } table[] = {{0, 0},
                 {1, 0x1.47ae14p-7f},
                 {2, 0x1.47ae14p-6f},
                 {3, 0x1.eb851ep-6f},
                 {10, 0x1.999998p-4f},
                 {50, 0x1.fffff4p-2f},
                 {100, 0x1.ffffeap-1f},
                 {510, 0x1.4666c2p+2f},
                 {511, 0x1.470a9ap+2f},
                 {600, 0x1.8000b2p+2f},
                 {1000, 0x1.400118p+3f},
                 {1681, 0x1.0cf6f2p+4f},
                 {1920, 0x1.33349cp+4f},
                 {3600, 0x1.1fffeep+5f},
                 {3840, 0x1.33324ep+5f},
                 {4096, 0x1.47ac4ep+5f},
                 {4097, 0x1.47c0c8p+5f},
                 {8192, 0x1.47ad26p+6f},
                 {10000, 0x1.900306p+6f},
                 {216000, 0x1.0e3988p+11f}};
    const int order[] = {0,  1, 2,  3,  5,  6,  19, 4,  7, 8,  18, 16, 15,
                         17, 9, 10, 11, 12, 13, 14, 14, 0, 19, 6,  13};
    for (int i : order) {
        SCOPED_TRACE(table[i].n);
        EXPECT_EQ(warp_phase(table[i].n), table[i].sum);
    }
    EXPECT_EQ(warp_phase(-3), 0.0f);
}

// glibc's rand() as a program that never seeds it sees it: the first numbers, and numbers far on.
TEST(SceneTime, DemoRandomIsTheUnseededStandardSequence) {
    struct {
        long long k;
        int value;
    } table[] = {{0, 1804289383},   {1, 846930886},   {2, 1681692777},    {3, 1714636915},
                 {119, 1947346619}, {239, 502278611}, {9999, 1908609430}, {99999, 660658275},
                 {2, 1681692777},   {0, 1804289383}};
    for (auto c : table) {
        SCOPED_TRACE(c.k);
        EXPECT_EQ(demo_random(c.k), c.value);
    }
}

// The same on this machine's C library, in order and asked out of order, while the library's own
// generator goes on undisturbed.
TEST(SceneTime, DemoRandomMatchesThisMachinesRand) {
    srand(1);
    std::vector<int> expected;
    for (int k = 0; k < 100000; k++)
        expected.push_back(rand());
    srand(1);
    for (int k = 0; k < 100000; k++)
        ASSERT_EQ(demo_random(k), expected[k]) << k;
    for (int k : {77, 76, 40, 99998, 33, 0, 500, 466, 467})
        EXPECT_EQ(demo_random(k), expected[k]) << k;
    EXPECT_EQ(rand(), expected[0]);
}

} // namespace
