// SPDX-License-Identifier: MIT
// Which section each frame draws, read from what GL records of it: the polygons in feedback mode
// (under a projection that keeps everything in view) and the state the frame leaves behind.
#include "timeline_fixture.h"

#include "loleffekter.h"
#include "scene_time.h"

using namespace tl;

namespace {

struct BoundCase {
    long long ms;
    std::string key;   // the section the frame draws, "" for none
    long long step_ms; // where the frame's 1/60 s step begins, whose flash sets the clear colour
};

void PrintTo(const BoundCase &c, std::ostream *os) {
    *os << c.ms << " ms";
}

class Bounds : public ::testing::TestWithParam<BoundCase> {};

// A frame records the layers its section's description lists, each the triangles of its box, its
// grey and (for a picture) the whole picture the right way up, and leaves the state it says;
// nothing but polygons, and one swap.
TEST_P(Bounds, FrameDrawsItsSectionAndLeavesItsState) {
    const BoundCase c = GetParam();
    fresh_context();
    see_everything();
    dude = 0.25f;
    int swaps_before = swaps().count;
    int other = 0;
    std::vector<Polygon> polys = feedback_at(c.ms, &other);
    SCOPED_TRACE("section " + (c.key.empty() ? std::string("none") : c.key));
    const SectionDrawing *d = c.key.empty() ? nullptr : section_drawing(c.key);
    ASSERT_TRUE(c.key.empty() || d);
    std::vector<SceneLayer> want = d ? d->layers(c.ms) : std::vector<SceneLayer>();
    std::vector<Batch> got = layer_runs(polys, want);

    EXPECT_EQ(t_time, (float)c.ms);
    EXPECT_EQ(other, 0) << "something other than polygons was drawn";
    ASSERT_EQ(got.size(), want.size()) << polys.size() << " triangles recorded";
    for (size_t i = 0; i < want.size(); i++) {
        const SceneLayer &w = want[i];
        const Batch &b = got[i];
        double grey = std::min(1.0, w.grey);
        SCOPED_TRACE("layer " + std::to_string(i));
        EXPECT_NEAR(b.x0, w.x0, 2e-4);
        EXPECT_NEAR(b.x1, w.x1, 2e-4);
        EXPECT_NEAR(b.y0, w.y0, 2e-4);
        EXPECT_NEAR(b.y1, w.y1, 2e-4);
        EXPECT_NEAR(b.z0, w.z0, 1e-3);
        EXPECT_NEAR(b.z1, w.z1, 1e-3);
        for (const Polygon &p : b.polys) {
            EXPECT_EQ(p.size(), 3u);
            for (const Vertex &v : p) {
                EXPECT_NEAR(v.r, grey, 1e-6);
                EXPECT_NEAR(v.g, grey, 1e-6);
                EXPECT_NEAR(v.b, grey, 1e-6);
                EXPECT_NEAR(v.a, 1, 1e-6);
                if (w.picture) {
                    // The picture's top row lies on the quad's top edge.
                    EXPECT_NEAR(v.s, (v.x - w.x0) / (w.x1 - w.x0), 1e-4);
                    EXPECT_NEAR(v.t, (w.y1 - v.y) / (w.y1 - w.y0), 1e-4);
                }
            }
        }
    }

    const GLenum SC = GL_SRC_COLOR, OMSC = GL_ONE_MINUS_SRC_COLOR;
    SceneState a = d ? d->after : SceneState{false, false, false, -1, OMSC, SC};
    EXPECT_EQ(enabled(GL_BLEND), a.blend);
    EXPECT_EQ(enabled(GL_DEPTH_TEST), a.depth);
    EXPECT_EQ(enabled(GL_TEXTURE_2D), a.texture);
    if (a.slot >= 0) {
        EXPECT_EQ(bound_slot(), a.slot);
    }
    GLint src = 0, dst = 0;
    glGetIntegerv(GL_BLEND_SRC, &src);
    glGetIntegerv(GL_BLEND_DST, &dst);
    EXPECT_EQ((GLenum)src, a.src);
    EXPECT_EQ((GLenum)dst, a.dst);
    GLfloat colour[4];
    glGetFloatv(GL_CURRENT_COLOR, colour);
    EXPECT_EQ(colour[0], 1);
    EXPECT_EQ(colour[1], 1);
    EXPECT_EQ(colour[2], 1);
    GLfloat clear[4];
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
    double v = d && d->flashes ? sin(c.step_ms / 50.0) : 0;
    EXPECT_NEAR(clear[0], std::max(0.0, v), 1e-6);
    EXPECT_NEAR(clear[2], std::max(0.0, v), 1e-6);

    EXPECT_EQ(swaps().count, swaps_before + 1);
}

// Both sides of every cut of the table: the cut's own millisecond draws the row before, the next
// one this row; and times before 0, at 0 and long after the end.
std::vector<BoundCase> bound_cases() {
    std::vector<long long> times = {-5, 0, 600000};
    for (int i = 0; i < timeline_length; i++) {
        times.push_back(timeline[i].after + 1);
        if (i > 0)
            times.push_back(timeline[i].after);
    }
    std::sort(times.begin(), times.end());
    std::vector<BoundCase> cases;
    for (long long ms : times)
        cases.push_back({ms, section_key_at(ms), scene_step_start(scene_step_at((double)ms))});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Timeline, Bounds, ::testing::ValuesIn(bound_cases()),
                         [](const ::testing::TestParamInfo<BoundCase> &info) {
                             long long ms = info.param.ms;
                             return (ms < 0 ? "minus" + std::to_string(-ms) : std::to_string(ms)) +
                                    "ms";
                         });

// Every row of the program's table has its description in the fixture.
TEST(Timeline, EverySectionIsDescribed) {
    for (int i = 0; i < timeline_length; i++)
        EXPECT_NE(section_drawing(timeline[i].key), nullptr) << timeline[i].key;
}

TEST(Timeline, GridAtTwoAndAHalfSecondsIsHalfGreyAndColourEndsWhite) {
    fresh_context();
    see_everything();
    std::vector<Batch> got = batches(feedback_at(2500));
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].polys.size(), 512u);
    for (const Polygon &p : got[0].polys) {
        for (const Vertex &v : p) {
            EXPECT_FLOAT_EQ(v.r, 0.5);
            EXPECT_FLOAT_EQ(v.g, 0.5);
            EXPECT_FLOAT_EQ(v.b, 0.5);
        }
    }
    GLfloat colour[4];
    glGetFloatv(GL_CURRENT_COLOR, colour);
    EXPECT_EQ(colour[0], 1);
    EXPECT_EQ(colour[1], 1);
    EXPECT_EQ(colour[2], 1);
}

TEST(Timeline, BannerPosition) {
    struct {
        long long ms;
        double x;
    } cases[] = {{8501, 28 - 0.002}, {8502, 28 - 0.004}, {18500, 8}, {28000, -11}};
    for (auto c : cases) {
        SCOPED_TRACE(c.ms);
        fresh_context();
        see_everything();
        std::vector<Batch> got = batches(feedback_at(c.ms));
        ASSERT_EQ(got.size(), 2u);
        const Batch &banner = got[1];
        EXPECT_NEAR((banner.x0 + banner.x1) / 2, c.x, 2e-4);
        EXPECT_NEAR((banner.y0 + banner.y1) / 2, 0.4, 1e-4);
        EXPECT_NEAR(banner.z, -4, 1e-3);
    }
}

// The grid of `b` shows distortion `type` at phase `p`: checked at a few lattice points against
// make_distortion itself, whose values its own tests pin down.
void expect_grid(const Batch &b, int type, float p) {
    const int points[][2] = {{0, 0}, {16, 32}, {32, 16}, {48, 4}, {64, 64}, {4, 60}};
    for (auto &pt : points) {
        SCOPED_TRACE("lattice point " + std::to_string(pt[0]) + "," + std::to_string(pt[1]));
        const Vertex *v = vertex_at(b, pt[0] - 32, pt[1] - 32);
        ASSERT_NE(v, nullptr);
        float s, t;
        make_distortion(pt[0], pt[1], &s, &t, p, type);
        EXPECT_NEAR(v->s, s, 1e-5);
        EXPECT_NEAR(v->t, t, 1e-5);
    }
}

// The phase of a grid is that of the frame's 1/60 s step: 0.01 more per step, each sum rounded
// to float, whatever was drawn before and whatever `dude` held.
TEST(Timeline, GridsTakeTheirTypeAndThePhaseOfTheirStep) {
    struct {
        long long ms;
        size_t grid; // which batch of the frame is the grid
        int type;
        float phase; // the sum after the step's number of additions, worked out in float
    } cases[] = {{2500, 0, 4, 0x1.7fffeep+0f},   // step 150
                 {2510, 0, 4, 0x1.7fffeep+0f},   // still step 150
                 {12000, 0, 7, 0x1.cccdf2p+2f},  // step 720
                 {45000, 1, 8, 0x1.b00224p+4f}}; // step 2700
    for (auto c : cases) {
        SCOPED_TRACE(c.ms);
        fresh_context();
        see_everything();
        dude = 0.37f;
        std::vector<Batch> got = batches(feedback_at(c.ms));
        ASSERT_GT(got.size(), c.grid);
        expect_grid(got[c.grid], c.type, c.phase);
        EXPECT_EQ(dude, c.phase);
    }
}

// The `number`-th number (from 0) that the C library's rand() gives a program that never seeds
// it, worked out before the test seeds it for a check of its own.
int unseeded_rand(int number) {
    srand(1);
    int v = 0;
    for (int i = 0; i <= number; i++)
        v = rand();
    return v;
}

// Section 3a's phase jumps by a number of the demo's own random sequence, one per 1/60 s step
// counted from the section's first step: the numbers the C library's rand() gives a program that
// never seeds it. The C library's own generator is left alone. The times are taken from the
// section's cut (28 s, on a step's start, with the demo's table) and its end.
TEST(Timeline, SectionThreeATakesOneRandomNumberPerStep) {
    const long long cut = into("flash-grid", 0);
    const int row = timeline_section((float)cut + 1);
    ASSERT_GE(row, 0);
    const long long end = timeline[row].until;
    struct {
        long long ms;
        int number; // of the sequence
    } cases[] = {
        {cut + 1, 0},      // inside the step of the cut, before the first step of the section
        {cut + 16, 0},     // the section's first step: number 0 (1804289383)
        {cut + 20, 0},     // the same step
        {cut + 33, 1},     // number 1 (846930886)
        {cut + 50, 2},     // number 2 (1681692777)
        {cut + 2000, 119}, // 120 steps on (1947346619)
        {end, (int)(scene_step_at((double)end) - scene_step_at((double)cut) - 1)}, // the last
        {cut + 50, 2}, // back again: the same number
    };
    std::vector<int> jumps;
    for (auto c : cases)
        jumps.push_back(unseeded_rand(c.number) % 3);
    const unsigned seed = 20240611;
    srand(seed);
    int first = rand();
    srand(seed);

    fresh_context();
    see_everything();
    draw_at(3000);
    draw_at(15000);
    for (size_t i = 0; i < jumps.size(); i++) {
        long long ms = cases[i].ms;
        SCOPED_TRACE(ms);
        std::vector<Batch> got = batches(feedback_at(ms));
        ASSERT_EQ(got.size(), 1u);
        float quotient = (float)ms / 1000;
        expect_grid(got[0], 5, (float)(quotient + jumps[i]));
    }
    draw_at(40000);
    fresh_context();
    draw_at(50000);
    EXPECT_EQ(rand(), first);
}

// The phase follows the step of the frame's time: neither the number of frames drawn nor a new
// context changes it, and times before 0 have the phase of 0.
TEST(Timeline, PhaseDependsOnTimeAlone) {
    struct {
        bool new_context;
        long long ms;
        float phase;
    } frames[] = {{true, -40, 0},
                  {false, 0, 0},
                  {false, 16, 0x1.47ae14p-7f}, // step 1
                  {false, 17, 0x1.47ae14p-7f},
                  {false, 33, 0x1.47ae14p-6f},
                  {false, 8516, 0x1.470a9ap+2f}, // step 511
                  {true, 8516, 0x1.470a9ap+2f},
                  {false, 30000, 0x1.20014cp+4f},
                  {false, 8500, 0x1.4666c2p+2f},  // step 510, after a jump back
                  {true, 64000, 0x1.33324ep+5f}}; // step 3840
    for (auto f : frames) {
        SCOPED_TRACE(f.ms);
        if (f.new_context)
            fresh_context();
        draw_at(f.ms);
        EXPECT_EQ(dude, f.phase);
    }
}

} // namespace

namespace {

// --no-flash keeps the strobe's timing (the clear colour still follows the sine of the time where
// the frame's step begins) but holds it within 0.45 to 0.55, and changes nothing else the frame
// draws.
TEST(Timeline, NoFlashKeepsTheStrobesTimingWithASmallSwing) {
    const long long strobe = into("flash-grid", 0), after = into("flash-picture", 0);
    struct {
        long long ms, step_ms;
    } cases[] = {{strobe + 1, strobe},
                 {strobe + 80, strobe + 66},
                 {strobe + 1500, strobe + 1500},
                 {after - 1, after - 17},
                 {after + 13000, after + 13000}};
    for (auto c : cases) {
        SCOPED_TRACE("at " + std::to_string(c.ms) + " ms");
        fresh_context();
        see_everything();
        no_flash = 0;
        std::vector<Polygon> flashing = feedback_at(c.ms);
        GLfloat full[4];
        glGetFloatv(GL_COLOR_CLEAR_VALUE, full);
        no_flash = 1;
        std::vector<Polygon> calm = feedback_at(c.ms);
        GLfloat limited[4];
        glGetFloatv(GL_COLOR_CLEAR_VALUE, limited);
        no_flash = 0;
        double v = sin(c.step_ms / 50.0);
        EXPECT_NEAR(full[0], std::max(0.0, v), 1e-6);
        EXPECT_NEAR(limited[0], 0.5 + 0.05 * v, 1e-6);
        EXPECT_GE(limited[0], 0.45f);
        EXPECT_LE(limited[0], 0.55f);
        EXPECT_EQ(limited[0], limited[1]);
        EXPECT_EQ(limited[0], limited[2]);
        ASSERT_EQ(calm.size(), flashing.size());
        for (size_t i = 0; i < calm.size(); i++) {
            ASSERT_EQ(calm[i].size(), flashing[i].size());
            for (size_t k = 0; k < calm[i].size(); k++) {
                EXPECT_EQ(calm[i][k].x, flashing[i][k].x);
                EXPECT_EQ(calm[i][k].s, flashing[i][k].s);
                EXPECT_EQ(calm[i][k].t, flashing[i][k].t);
            }
        }
    }
}

} // namespace
