// SPDX-License-Identifier: MIT
// The timeline's table and its lookup from milliseconds to section, without GL.
#include <gtest/gtest.h>

#include "main.h"
#include "png_load.h"

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Lookup {
    float ms;
    const char *section; // nullptr: nothing draws
};

void PrintTo(const Lookup &c, std::ostream *os) {
    *os << c.ms << " ms: " << (c.section ? c.section : "nothing");
}

class TimelineLookup : public ::testing::TestWithParam<Lookup> {};

// A frame on a cut's exact millisecond belongs to the section before the cut.
TEST_P(TimelineLookup, FindsTheSectionOfEachMillisecond) {
    const Lookup &c = GetParam();
    int row = timeline_section(c.ms);
    if (!c.section) {
        EXPECT_EQ(row, -1);
        return;
    }
    ASSERT_GE(row, 0);
    ASSERT_LT(row, timeline_length);
    EXPECT_EQ(std::string(timeline[row].key), c.section);
}

// A case's name: the millisecond and the section, "At28001msFlashGrid", "AtMinus5msNothing".
std::string lookup_name(const ::testing::TestParamInfo<Lookup> &info) {
    long long ms = (long long)info.param.ms;
    std::string name = "At" + (ms < 0 ? "Minus" + std::to_string(-ms) : std::to_string(ms)) + "ms";
    std::string key = info.param.section ? info.param.section : "nothing";
    bool upper = true;
    for (char c : key) {
        if (c == '-') {
            upper = true;
            continue;
        }
        name += upper ? (char)toupper((unsigned char)c) : c;
        upper = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Timeline, TimelineLookup,
                         ::testing::Values(Lookup{-5, nullptr}, Lookup{0, nullptr},
                                           Lookup{1, "fade-in"}, Lookup{8500, "fade-in"},
                                           Lookup{8501, "banner"}, Lookup{28000, "banner"},
                                           Lookup{28001, "flash-grid"}, Lookup{32000, "flash-grid"},
                                           Lookup{32001, "flash-picture"},
                                           Lookup{60000, "flash-picture"}, Lookup{60001, "final"},
                                           Lookup{64000, "final"}, Lookup{64001, "final-banner"},
                                           Lookup{16777216, "final-banner"}),
                         lookup_name);

// Rows follow each other without gap or overlap, and only the last one runs on for ever.
TEST(Timeline, RowsTileTheTimeFromZeroOn) {
    ASSERT_GT(timeline_length, 0);
    EXPECT_EQ(timeline[0].after, 0);
    for (int i = 1; i < timeline_length; i++) {
        EXPECT_EQ(timeline[i].after, timeline[i - 1].until) << timeline[i].key;
        EXPECT_LT(timeline[i].after, timeline[i].until < 0 ? 1 << 30 : timeline[i].until);
    }
    EXPECT_EQ(timeline[timeline_length - 1].until, -1);
    for (int i = 0; i < timeline_length; i++) {
        EXPECT_NE(timeline[i].draw, nullptr);
        EXPECT_NE(timeline[i].label, nullptr);
        // The cut's own millisecond belongs to the row before it, the next one to this row.
        EXPECT_EQ(timeline_section((float)timeline[i].after), i - 1) << timeline[i].key;
        EXPECT_EQ(timeline_section((float)timeline[i].after + 1), i) << timeline[i].key;
    }
}

// Every picture has a slot of its own among the texture slots, and every slot a picture.
TEST(Timeline, PicturesFillTheSlots) {
    std::vector<int> seen(texture_slot_count, 0);
    for (int i = 0; i < picture_count; i++) {
        ASSERT_GE(pictures[i].slot, 0) << pictures[i].path;
        ASSERT_LT(pictures[i].slot, texture_slot_count) << pictures[i].path;
        seen[pictures[i].slot]++;
        EXPECT_EQ(std::string(pictures[i].path).rfind("pictures/", 0), 0u) << pictures[i].path;
    }
    EXPECT_EQ(seen, std::vector<int>(texture_slot_count, 1));
    EXPECT_EQ(sizeof textures / sizeof textures[0], size_t(texture_slot_count));
}

} // namespace
