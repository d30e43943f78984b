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

// Every formula at points off the special values, with phases whose sums are exact in single
// precision, so that only the final narrowing separates the result from the closed form.
TEST(MakeDistortion, AllWarpsAwayFromSpecialPoints) {
    struct Point {
        int x, y;
        float p;
    };
    const Point points[] = {{48, 20, 2.5f}, {8, 56, -0.75f}, {64, 40, 3.25f}, {24, 4, 12.0f}};
    for (const Point &pt : points) {
        const double X = pt.x / 32.0, Y = pt.y / 32.0, p = pt.p;
        using std::cos;
        using std::exp;
        using std::sin;
        const Case cases[] = {
            {pt.x, pt.y, pt.p, 3, exp(X) * sin(Y + p) / 2, exp(Y) * sin(X - p) / 2},
            {pt.x, pt.y, pt.p, 4, (sin(X) * cos(Y + p) - cos(X - p) * sin(Y - p)) / 2,
             (sin(X + p) * cos(Y + p) + cos(X) * sin(Y + p)) / 2},
            {pt.x, pt.y, pt.p, 5, (X + sin(X) * cos(X) * sin(Y - p)) / 2,
             (Y + sin(Y) * cos(Y) * sin(X + p)) / 2},
            {pt.x, pt.y, pt.p, 6, (X + sin(X) * cos(X) * sin(Y + p) * cos(Y + p)) / 2,
             (Y + sin(Y) * cos(Y) * sin(X - p) * cos(X - p)) / 2},
            {pt.x, pt.y, pt.p, 8, (sin(X + p) + cos(X) + p) / 2, (cos(Y) - cos(X - p) - p) / 2},
        };
        for (const Case &c : cases)
            check(c);
    }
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
