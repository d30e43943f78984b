// SPDX-License-Identifier: MIT
// The preview's clock without a window: each key from a known clock, the loop coming round, the
// title, all against literal expectations on a timeline of the demo's shape.
#include <gtest/gtest.h>

#include "preview.h"

#include <cctype>
#include <string>

namespace {

const PreviewSection kSections[] = {
    {0, 8500, "1"},       {8500, 28000, "2"},  {28000, 32000, "3a"},
    {32000, 60000, "3b"}, {60000, 64000, "4"}, {64000, -1, "4"},
};
const PreviewTimeline kTimeline = {kSections, 6, 74000};
const long long kAnchor = 5000000; // a monotonic reading, far from 0

struct KeyCase {
    const char *what;
    long long position; // the clock before: its time at kAnchor
    int paused;
    int loop;
    long long elapsed; // monotonic ms from kAnchor to the key
    PreviewKey key;
    long long after; // the demo time just after the key
    int paused_after;
    int loop_after;
};

void PrintTo(const KeyCase &c, std::ostream *os) {
    *os << c.what;
}

class PreviewKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PreviewKeys, MoveTheClockAsTheKeySays) {
    const KeyCase &c = GetParam();
    PreviewClock clock = {c.position, kAnchor, c.paused, c.loop};
    long long now = kAnchor + c.elapsed;
    PreviewClock next = preview_key(clock, c.key, kTimeline, now);
    EXPECT_EQ(preview_time(next, kTimeline, now), c.after);
    EXPECT_EQ(next.paused, c.paused_after);
    EXPECT_EQ(next.loop, c.loop_after);
    // A paused clock stays where it is; a running one goes on from the new time.
    long long later = next.paused ? c.after : c.after + 250;
    if (next.loop < 0) {
        EXPECT_EQ(preview_time(next, kTimeline, now + 250), later);
    }
}

const KeyCase kKeyCases[] = {
    {"pause holds the running time", 12000, 0, -1, 300, PREVIEW_PAUSE, 12300, 1, -1},
    {"pause again goes on from the held time", 12300, 1, -1, 5000, PREVIEW_PAUSE, 12300, 0, -1},
    {"right while running", 12000, 0, -1, 300, PREVIEW_FORWARD, 13300, 0, -1},
    {"left while paused", 12300, 1, -1, 900, PREVIEW_BACK, 11300, 1, -1},
    {"left near 0 stops at 0", 400, 1, -1, 0, PREVIEW_BACK, 0, 1, -1},
    {"up", 12300, 1, -1, 0, PREVIEW_FAR_FORWARD, 22300, 1, -1},
    {"up near the end stops at the tune's end", 70000, 1, -1, 0, PREVIEW_FAR_FORWARD, 74000, 1, -1},
    {"down", 12300, 1, -1, 0, PREVIEW_FAR_BACK, 2300, 1, -1},
    {"down below 10 s stops at 0", 9999, 1, -1, 0, PREVIEW_FAR_BACK, 0, 1, -1},
    {"home", 45678, 0, -1, 10, PREVIEW_HOME, 0, 0, -1},
    {"page up from 0 to the first section", 0, 1, -1, 0, PREVIEW_NEXT_SECTION, 1, 1, -1},
    {"page up in section 2 to 3a", 12300, 1, -1, 0, PREVIEW_NEXT_SECTION, 28001, 1, -1},
    {"page up on a cut's last millisecond", 28000, 1, -1, 0, PREVIEW_NEXT_SECTION, 28001, 1, -1},
    {"page up in the last section stays", 66000, 1, -1, 0, PREVIEW_NEXT_SECTION, 66000, 1, -1},
    {"page down in 3b to 3a's start", 45000, 1, -1, 0, PREVIEW_PREVIOUS, 28001, 1, -1},
    {"page down at 3a's start to section 2", 28001, 1, -1, 0, PREVIEW_PREVIOUS, 8501, 1, -1},
    {"page down in section 1 to 0", 4000, 1, -1, 0, PREVIEW_PREVIOUS, 0, 1, -1},
    {"step forward from 0", 0, 1, -1, 0, PREVIEW_STEP_FORWARD, 16, 1, -1},
    {"step forward from a step's start", 16, 1, -1, 0, PREVIEW_STEP_FORWARD, 33, 1, -1},
    {"step forward from inside a step", 20, 1, -1, 0, PREVIEW_STEP_FORWARD, 33, 1, -1},
    {"step forward onto a whole second", 983, 1, -1, 0, PREVIEW_STEP_FORWARD, 1000, 1, -1},
    {"step back from a step's start", 1000, 1, -1, 0, PREVIEW_STEP_BACK, 983, 1, -1},
    {"step back from inside a step", 12310, 1, -1, 0, PREVIEW_STEP_BACK, 12300, 1, -1},
    {"step back at 0 stays", 0, 1, -1, 0, PREVIEW_STEP_BACK, 0, 1, -1},
    {"step while running pauses first", 12000, 0, -1, 500, PREVIEW_STEP_FORWARD, 12516, 1, -1},
    {"L loops the section in view", 45000, 0, -1, 0, PREVIEW_LOOP, 45000, 0, 3},
    {"L at 0 loops the first section from its start", 0, 1, -1, 0, PREVIEW_LOOP, 1, 1, 0},
    {"L again ends the loop", 45000, 0, 3, 0, PREVIEW_LOOP, 45000, 0, -1},
    {"a move inside the loop keeps it", 45000, 1, 3, 0, PREVIEW_FAR_FORWARD, 55000, 1, 3},
    {"a move out of the loop ends it", 55000, 1, 3, 0, PREVIEW_FAR_FORWARD, 65000, 1, -1},
    {"pause keeps the loop", 45000, 0, 3, 100, PREVIEW_PAUSE, 45100, 1, 3},
};

INSTANTIATE_TEST_SUITE_P(Preview, PreviewKeys, ::testing::ValuesIn(kKeyCases),
                         [](const ::testing::TestParamInfo<KeyCase> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; p++)
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

// The steps are those of a 60 frames a second capture: n * 1000 / 60 cut to the millisecond.
TEST(Preview, StepsBeginWhereA60FpsCaptureDrawsItsFrames) {
    const long long starts[][2] = {{0, 0},    {1, 16},    {2, 33},    {3, 50},
                                   {59, 983}, {60, 1000}, {61, 1016}, {3600, 60000}};
    for (const auto &s : starts)
        EXPECT_EQ(preview_step_start(s[0]), s[1]) << s[0];
    // Sixty steps forward from 0 land on 1 s, and sixty back return to 0.
    PreviewClock clock = {0, kAnchor, 1, -1};
    for (int i = 0; i < 60; i++)
        clock = preview_key(clock, PREVIEW_STEP_FORWARD, kTimeline, kAnchor);
    EXPECT_EQ(clock.position, 1000);
    for (int i = 0; i < 60; i++)
        clock = preview_key(clock, PREVIEW_STEP_BACK, kTimeline, kAnchor);
    EXPECT_EQ(clock.position, 0);
}

// A loop over section 3a (28001 to 32000 ms, 4000 ms long) comes back to its start as often as
// the clock passes its end, as far into the section as the clock went past it.
TEST(Preview, ALoopComesRoundAndSaysSoOnce) {
    PreviewClock clock = {31000, kAnchor, 0, 2};
    EXPECT_EQ(preview_time(clock, kTimeline, kAnchor + 1000), 32000);
    EXPECT_EQ(preview_time(clock, kTimeline, kAnchor + 1001), 28001);
    EXPECT_EQ(preview_time(clock, kTimeline, kAnchor + 1500), 28500);
    EXPECT_EQ(preview_time(clock, kTimeline, kAnchor + 9500), 28500);

    EXPECT_EQ(preview_wrap(&clock, kTimeline, kAnchor + 1000), 0);
    EXPECT_EQ(clock.position, 31000);
    EXPECT_EQ(preview_wrap(&clock, kTimeline, kAnchor + 1020), 1);
    EXPECT_EQ(clock.position, 28020);
    EXPECT_EQ(clock.anchor, kAnchor + 1020);
    EXPECT_EQ(preview_wrap(&clock, kTimeline, kAnchor + 1030), 0);
    EXPECT_EQ(preview_time(clock, kTimeline, kAnchor + 1030), 28030);

    // Paused, a loop holds still; the open-ended last section loops up to the tune's end.
    PreviewClock held = {31990, kAnchor, 1, 2};
    EXPECT_EQ(preview_wrap(&held, kTimeline, kAnchor + 60000), 0);
    PreviewClock last = {73990, kAnchor, 0, 5};
    EXPECT_EQ(preview_time(last, kTimeline, kAnchor + 10), 74000);
    EXPECT_EQ(preview_time(last, kTimeline, kAnchor + 11), 64001);
}

// The keys reach the later of the tune's end and the last timed section's end (64 s), with a
// tune of any length and before its length is known: with a 4 s tune, ten Rights from 1 s
// reach 11 s (they stopped at 4.0 s), and Up goes on to the closing card's cut.
TEST(Preview, TheKeysReachTheWholeShowWhateverTheTunesLength) {
    const struct {
        long long tune_ms, reach;
    } reaches[] = {{4000, 64000}, {74000, 74000}, {64000, 64000}, {0, 64000}, {-1, 64000}};
    for (const auto &r : reaches)
        EXPECT_EQ(preview_reach(r.tune_ms, kSections, 6), r.reach) << r.tune_ms;

    const PreviewTimeline short_tune = {kSections, 6, preview_reach(4000, kSections, 6)};
    PreviewClock clock = {1000, kAnchor, 1, -1};
    for (int i = 0; i < 10; i++)
        clock = preview_key(clock, PREVIEW_FORWARD, short_tune, kAnchor);
    EXPECT_EQ(preview_time(clock, short_tune, kAnchor), 11000);
    for (int i = 0; i < 7; i++)
        clock = preview_key(clock, PREVIEW_FAR_FORWARD, short_tune, kAnchor);
    EXPECT_EQ(preview_time(clock, short_tune, kAnchor), 64000);
    // Page Up goes on into the open-ended card, which a loop holds for a second.
    clock = preview_key(clock, PREVIEW_NEXT_SECTION, short_tune, kAnchor);
    EXPECT_EQ(preview_time(clock, short_tune, kAnchor), 64001);
    clock = preview_key(clock, PREVIEW_LOOP, short_tune, kAnchor);
    EXPECT_EQ(clock.loop, 5);
    clock.paused = 0;
    EXPECT_EQ(preview_time(clock, short_tune, kAnchor + 999), 65000);
    EXPECT_EQ(preview_time(clock, short_tune, kAnchor + 1000), 64001);
}

struct TitleCase {
    long long position;
    int paused;
    int loop;
    const char *title;
};

TEST(Preview, TitleShowsTenthsSectionAndState) {
    const TitleCase cases[] = {
        {12345, 1, -1, "PLOVIKA 12.3 s, section 2 (paused)"},
        {12399, 0, -1, "PLOVIKA 12.3 s, section 2"},
        {8500, 1, -1, "PLOVIKA 8.5 s, section 1 (paused)"},
        {8501, 1, -1, "PLOVIKA 8.5 s, section 2 (paused)"},
        {45000, 0, 3, "PLOVIKA 45.0 s, section 3b (loop)"},
        {45000, 1, 3, "PLOVIKA 45.0 s, section 3b (paused, loop)"},
        {0, 1, -1, "PLOVIKA 0.0 s (paused)"},
        {99, 0, -1, "PLOVIKA 0.0 s, section 1"},
        {66000, 0, -1, "PLOVIKA 66.0 s, section 4"},
    };
    for (const TitleCase &c : cases) {
        PreviewClock clock = {c.position, kAnchor, c.paused, c.loop};
        char title[64];
        preview_title(title, sizeof title, clock, kTimeline, kAnchor);
        EXPECT_EQ(std::string(title), c.title);
    }
    // Cut short, the title is still a terminated string.
    PreviewClock clock = {12345, kAnchor, 1, -1};
    char small[12];
    preview_title(small, sizeof small, clock, kTimeline, kAnchor);
    EXPECT_EQ(std::string(small), "PLOVIKA 12.");
}

} // namespace
