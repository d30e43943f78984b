// SPDX-License-Identifier: MIT
// The texture-coordinate functions of the distortion grid against their closed forms.
#include <gtest/gtest.h>

#include "loleffekter.h"

#include <climits>
#include <cmath>

namespace {

struct Case {
    int x, y;
    float phase;
    int type;
    double s, t; // expected, from the closed form in double
};

// Within two single-precision ulps of the closed form; an expected 0 must come out exactly.
void expect_close(float got, double want, const char *what, const Case &c) {
    SCOPED_TRACE(testing::Message() << what << " for type " << c.type << " at (" << c.x << ", "
                                    << c.y << ") phase " << c.phase);
    if (want == 0) {
        EXPECT_EQ(got, 0.0f);
        return;
    }
    float w = std::fabs((float)want);
    double ulp = std::nextafter(w, INFINITY) - w;
    EXPECT_NEAR(got, want, 2 * ulp);
}

void check(const Case &c) {
    float s = NAN, t = NAN;
    make_distortion(c.x, c.y, &s, &t, c.phase, c.type);
    expect_close(s, c.s, "s", c);
    expect_close(t, c.t, "t", c);
}

const double e = std::exp(1.0);

TEST(MakeDistortion, OriginAtPhaseZero) {
    const Case cases[] = {
        {0, 0, 0, 2, 0, 0}, {0, 0, 0, 3, 0, 0}, {0, 0, 0, 4, 0, 0},   {0, 0, 0, 5, 0, 0},
        {0, 0, 0, 6, 0, 0}, {0, 0, 0, 7, 0, 0}, {0, 0, 0, 8, 0.5, 0},
    };
    for (const Case &c : cases)
        check(c);
}

TEST(MakeDistortion, IdentityIgnoresPhase) {
    const Case cases[] = {
        {16, 32, 0, 2, 0.25, 0.5},     {16, 32, 1, 2, 0.25, 0.5},
        {16, 32, -3.5f, 2, 0.25, 0.5}, {16, 32, 1e6f, 2, 0.25, 0.5},
        {64, 64, 7.3f, 2, 1, 1},       {0, 64, 0.01f, 2, 0, 1},
        {48, -8, 2, 2, 0.75, -0.125},  {1, 3, 0, 2, 1 / 64.0, 3 / 64.0},
    };
    for (const Case &c : cases)
        check(c);
}

// The listed points of each warp, where the closed forms reduce to a few known values.
TEST(MakeDistortion, WarpsAtKnownPoints) {
    const double s1 = std::sin(1.0), c1 = std::cos(1.0);
    const Case cases[] = {
        {32, 16, 1, 3, e * std::sin(1.5) / 2, 0},
        {16, 32, 0, 4, std::sin(-0.5) / 2, std::sin(1.5) / 2},
        {16, 32, 0, 5, (0.5 + s1 * s1 / 2) / 2, (1 + s1 * c1 * std::sin(0.5)) / 2},
        {32, 16, 1, 6, (1 + s1 * c1 * std::sin(1.5) * std::cos(1.5)) / 2, 0.25},
        {16, 32, 0, 8, (std::sin(0.5) + std::cos(0.5)) / 2, (c1 - std::cos(0.5)) / 2},
    };
    for (const Case &c : cases)
        check(c);
}

// Type 7's t depends on x alone, and its phase enters a tenth as strong.
TEST(MakeDistortion, SineBandsIgnoreY) {
    const int ys[] = {0, 5, 16, 64, -7, 1000};
    for (int y : ys) {
        check({32, y, 1, 7, 0.5, std::sin(1.1) / 2});
        check({16, y, 5, 7, 0.25, std::sin(1.0) / 2});
        check({48, y, -10, 7, 0.75, std::sin(0.5) / 2});
    }
}

// Every warp at points off the special values, where each of its terms counts. The phases are
// chosen so that the sums inside the formulas are exact in single precision; the values are the
// closed forms at these points worked out once in double precision.
TEST(MakeDistortion, AllWarpsAwayFromSpecialPoints) {
    const Case cases[] = {
        {48, 20, 2.5f, 3, 0.037179851030247783, -0.78603738283193181},
        {48, 20, 2.5f, 4, -0.2409314643567157, 0.37893599087446667},
        {48, 20, 2.5f, 5, 0.71633985170235881, 0.13295151801571198},
        {48, 20, 2.5f, 6, 0.74941471858667363, 0.20463634094035205},
        {48, 20, 2.5f, 8, 0.90696735317988741, -1.114669593181461},
        {8, 56, -0.75f, 3, 0.54023506594930171, 2.4211655904783496},
        {8, 56, -0.75f, 4, -0.094841474895545647, 0.27813848284476717},
        {8, 56, -0.75f, 5, 0.19673070750666288, 0.91704360946710417},
        {8, 56, -0.75f, 6, 0.1794925510759148, 0.8351292142110277},
        {8, 56, -0.75f, 8, -0.13025655844677914, 0.015725819241184102},
        {64, 40, 3.25f, 3, -3.6115124389108408, -1.6561408914536884},
        {64, 40, 3.25f, 4, 0.047522867369271207, 0.29392792464820816},
        {64, 40, 3.25f, 5, 1.1720396403996887, 0.49648790801853543},
        {64, 40, 3.25f, 6, 0.96101346275081434, 0.58022888659145166},
        // cos(X - p) = cos(Y) here, so t is -p / 2 alone.
        {64, 40, 3.25f, 8, 0.98745933501313277, -1.625},
        {24, 4, 12.0f, 3, -0.45216911288343653, 0.54833506762279438},
        {24, 4, 12.0f, 4, 0.22791977822314924, -0.073731050062653014},
        {24, 4, 12.0f, 5, 0.53399912104696623, 0.073793937216048058},
        {24, 4, 12.0f, 6, 0.27868156515287318, 0.077566112903827741},
        {24, 4, 12.0f, 8, 6.4571440017524777, -5.6297459914212125},
    };
    for (const Case &c : cases)
        check(c);
}

// Types without a formula give the undistorted picture, and always write both coordinates.
TEST(MakeDistortion, TypesWithoutFormulaAreIdentity) {
    const int types[] = {0, 1, 9, 100, -1, -2, INT_MIN, INT_MAX};
    for (int type : types) {
        check({16, 32, 1.5f, type, 0.25, 0.5});
        check({48, -8, -2, type, 0.75, -0.125});
        check({0, 0, 0, type, 0, 0});
    }
}

} // namespace
