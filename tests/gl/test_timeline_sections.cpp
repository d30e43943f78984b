// SPDX-License-Identifier: MIT
// Which section each frame draws, read from what GL records of it: the polygons in feedback mode
// (under a projection that keeps everything in view) and the state the frame leaves behind.
#include "timeline_fixture.h"

#include "loleffekter.h"
#include "scene_time.h"

using namespace tl;

namespace {

enum Section { NONE, S1, S2, S3A, S3B, S4, S4_BANNER };

const char *section_name(Section s) {
    static const char *names[] = {"nothing", "1", "2", "3a", "3b", "4", "4 with banner"};
    return names[s];
}

// One grid or picture quad as the frame should record it: its triangles, its plane, its extent,
// its vertex grey, and whether it is a picture quad (whose corners carry the whole texture).
struct Shape {
    int triangles;
    double z, cx, cy, hx, hy;
    double grey;
    bool picture;
};

// The key of each section in the program's table.
const char *section_key(Section s) {
    static const char *keys[] = {"",      "fade-in",     "banner", "flash-grid", "flash-picture",
                                 "final", "final-banner"};
    return keys[s];
}

// What each section draws at `ms`, in drawing order, from the fixture's description of the scene.
std::vector<Shape> shapes(Section s, long long ms) {
    std::vector<Shape> out;
    if (s == NONE)
        return out;
    for (const SceneLayer &l : section_layers(section_key(s), ms))
        out.push_back(
            {l.grid ? 512 : 2, l.z, l.cx, l.cy, l.hx, l.hy, std::min(1.0, l.grey), !l.grid});
    return out;
}

// The state a frame of each section leaves: blending, depth test, texturing, the slot bound last
// (-1: not looked at) and the blend function.
struct After {
    bool blend, depth, texture;
    int slot;
    GLenum src, dst;
};

After state_after(Section s) {
    const GLenum SC = GL_SRC_COLOR, OMSC = GL_ONE_MINUS_SRC_COLOR;
    switch (s) {
    case NONE:
        return {false, false, false, -1, OMSC, SC};
    case S1:
        return {false, false, true, 0, OMSC, SC};
    case S2:
        return {true, false, true, 3, SC, OMSC};
    case S3A:
        return {true, false, true, 1, SC, OMSC};
    case S3B:
        return {true, false, true, 2, OMSC, SC};
    case S4:
        return {false, true, true, 4, OMSC, SC};
    case S4_BANNER:
        return {false, true, true, 5, OMSC, SC};
    }
    return {};
}

struct BoundCase {
    long long ms;
    Section section;
    long long step_ms; // where the frame's 1/60 s step begins, whose flash sets the clear colour
};

void PrintTo(const BoundCase &c, std::ostream *os) {
    *os << c.ms << " ms";
}

class Bounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(Bounds, FrameDrawsItsSectionAndLeavesItsState) {
    const BoundCase c = GetParam();
    fresh_context();
    see_everything();
    dude = 0.25f;
    int swaps_before = swaps().count;
    int other = 0;
    std::vector<Batch> got = batches(feedback_at(c.ms, &other));
    std::vector<Shape> want = shapes(c.section, c.ms);
    SCOPED_TRACE(std::string("section ") + section_name(c.section));

    EXPECT_EQ(t_time, (float)c.ms);
    EXPECT_EQ(other, 0) << "something other than polygons was drawn";
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        const Shape &w = want[i];
        const Batch &b = got[i];
        SCOPED_TRACE("shape " + std::to_string(i));
        EXPECT_EQ((int)b.polys.size(), w.triangles);
        EXPECT_NEAR(b.z, w.z, 1e-3);
        EXPECT_NEAR(b.x0, w.cx - w.hx, 2e-4);
        EXPECT_NEAR(b.x1, w.cx + w.hx, 2e-4);
        EXPECT_NEAR(b.y0, w.cy - w.hy, 2e-4);
        EXPECT_NEAR(b.y1, w.cy + w.hy, 2e-4);
        for (const Polygon &p : b.polys) {
            EXPECT_EQ(p.size(), 3u);
            for (const Vertex &v : p) {
                EXPECT_NEAR(v.z, w.z, 1e-3);
                EXPECT_NEAR(v.r, w.grey, 1e-6);
                EXPECT_NEAR(v.g, w.grey, 1e-6);
                EXPECT_NEAR(v.b, w.grey, 1e-6);
                EXPECT_NEAR(v.a, 1, 1e-6);
                if (w.picture) {
                    // The picture's top row lies on the quad's top edge.
                    EXPECT_NEAR(v.s, (v.x - (w.cx - w.hx)) / (2 * w.hx), 1e-4);
                    EXPECT_NEAR(v.t, ((w.cy + w.hy) - v.y) / (2 * w.hy), 1e-4);
                }
            }
        }
    }

    After a = state_after(c.section);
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
    double v = (c.section == S3A || c.section == S3B) ? sin(c.step_ms / 50.0) : 0;
    EXPECT_NEAR(clear[0], std::max(0.0, v), 1e-6);
    EXPECT_NEAR(clear[2], std::max(0.0, v), 1e-6);

    EXPECT_EQ(swaps().count, swaps_before + 1);
}

// The section each row of the timeline draws, by its key; a frame past 64 s draws the banner too.
Section section_of_row(int row) {
    if (row < 0)
        return NONE;
    for (Section s : {S1, S2, S3A, S3B, S4, S4_BANNER})
        if (std::string(timeline[row].key) == section_key(s))
            return s;
    ADD_FAILURE() << "no expectations for the section " << timeline[row].key;
    return NONE;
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
        cases.push_back({ms, section_of_row(timeline_section((float)ms)),
                         scene_step_start(scene_step_at((double)ms))});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Timeline, Bounds, ::testing::ValuesIn(bound_cases()),
                         [](const ::testing::TestParamInfo<BoundCase> &info) {
                             long long ms = info.param.ms;
                             return (ms < 0 ? "minus" + std::to_string(-ms) : std::to_string(ms)) +
                                    "ms";
                         });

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

// Section 3a's phase jumps by a number of the demo's own random sequence, one per 1/60 s step
// counted from the section's first step: the numbers the C library's rand() gives a program that
// never seeds it. The C library's own generator is left alone.
TEST(Timeline, SectionThreeATakesOneRandomNumberPerStep) {
    const unsigned seed = 20240611;
    srand(seed);
    int first = rand();
    srand(seed);

    fresh_context();
    see_everything();
    draw_at(3000);
    draw_at(15000);
    struct {
        long long ms;
        int jump; // rand() % 3 of the step's number of the sequence
    } cases[] = {
        {28001, 1}, // inside the step of 28000 ms, before the first step of the section: number 0
        {28016, 1}, // the section's first step: number 0 (1804289383)
        {28020, 1}, // the same step
        {28033, 1}, // number 1 (846930886)
        {28050, 0}, // number 2 (1681692777)
        {30000, 2}, // step 1800: number 119 (1947346619)
        {32000, 2}, // step 1920: number 239 (502278611)
        {28050, 0}, // back again: the same number
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.ms);
        std::vector<Batch> got = batches(feedback_at(c.ms));
        ASSERT_EQ(got.size(), 1u);
        float quotient = (float)c.ms / 1000;
        expect_grid(got[0], 5, (float)(quotient + c.jump));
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
    struct {
        long long ms, step_ms;
    } cases[] = {{28001, 28000}, {28080, 28066}, {29500, 29500}, {31999, 31983}, {45000, 45000}};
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
