// SPDX-License-Identifier: MIT
// Whole frames as the window shows them, compared with reference images worked out here from the
// pictures this test made: each pixel's ray through the 40-degree projection meets the pictures'
// planes, picks a texel, and blends as the section says. Also the frame-to-frame carry-over that
// shows in the pixels: the lagging clear colour and the first section-2 frame.
#include "timeline_fixture.h"

using namespace tl;

namespace {

// A rectangle facing the eye at distance d, as the fixture's description of the scene has it.
struct Layer {
    double d, cx, cy, hx, hy;
    int slot;
    double grey;
    Blend blend;
};

struct Scene {
    double clear; // grey of the background
    std::vector<Layer> layers;
};

// The frame at `ms` as the description of its section says, on a background of grey `clear`;
// what lies in front of the near plane is clipped away. `first_step` draws the section-2 grid
// unblended, as the section's first 1/60 s step does.
Scene scene_at(long long ms, double clear, bool first_step = false) {
    Scene scene{clear, {}};
    std::string key = section_key_at(ms);
    if (key.empty())
        return scene;
    for (const SceneLayer &l : section_layers(key, ms)) {
        if (l.z0 != l.z1 || l.slot < 0) {
            ADD_FAILURE() << "the reference frames know only flat layers of slot pictures, facing "
                             "the eye; section "
                          << key << " draws another shape";
            continue;
        }
        if (-l.z0 < 0.1)
            continue;
        Layer layer{-l.z0,
                    (l.x0 + l.x1) / 2,
                    (l.y0 + l.y1) / 2,
                    (l.x1 - l.x0) / 2,
                    (l.y1 - l.y0) / 2,
                    l.slot,
                    l.grey,
                    l.blend};
        if (first_step && key == "banner" && !l.picture)
            layer.blend = OPAQUE;
        scene.layers.push_back(layer);
    }
    return scene;
}

struct Colour {
    double r, g, b;
};

double quantize(double v) {
    return channel(v) / 255.0;
}

// The colour at window position (wx, wy), with the framebuffer's 8 bits after every layer.
Colour shade(const Scene &scene, double wx, double wy) {
    const double tan20 = tan(20 * M_PI / 180);
    const double aspect = (float)W / (float)H;
    double nx = wx / (W / 2.0) - 1, ny = wy / (H / 2.0) - 1;
    Colour dst{quantize(scene.clear), quantize(scene.clear), quantize(scene.clear)};
    for (const Layer &l : scene.layers) {
        double x = nx * aspect * l.d * tan20, y = ny * l.d * tan20;
        if (std::fabs(x - l.cx) >= l.hx || std::fabs(y - l.cy) >= l.hy)
            continue;
        const Picture &pic = slot_pictures()[l.slot];
        double s = (x - (l.cx - l.hx)) / (2 * l.hx), t = ((l.cy + l.hy) - y) / (2 * l.hy);
        Rgb texel =
            pic.at(std::min(pic.w - 1, (int)(s * pic.w)), std::min(pic.h - 1, (int)(t * pic.h)));
        double g = std::min(1.0, l.grey);
        Colour src{texel.r / 255.0 * g, texel.g / 255.0 * g, texel.b / 255.0 * g};
        auto blend = [&](double sc, double dc) {
            switch (l.blend) {
            case OPAQUE:
                return sc;
            case SRC_COLOR:
                return sc * sc + dc * (1 - sc);
            case ONE_MINUS_SRC_COLOR:
                return sc * (1 - sc) + dc * sc;
            }
            return sc;
        };
        dst = {quantize(blend(src.r, dst.r)), quantize(blend(src.g, dst.g)),
               quantize(blend(src.b, dst.b))};
    }
    return dst;
}

// Compares a frame with the scene's reference, pixel by pixel; pixels within a little under a
// pixel of an edge or texel border are left out, since either side may win there.
void expect_frame(const std::string &frame, const Scene &scene) {
    ASSERT_EQ(frame.size(), size_t(W) * H * 4);
    const double o = 0.75;
    const double offsets[5][2] = {{0, 0}, {-o, 0}, {o, 0}, {0, -o}, {0, o}};
    int compared = 0, wrong = 0;
    std::string report;
    for (int y = 0; y < H; y++) {
        for (int x = 0; x < W; x++) {
            Rgb want{};
            bool clear_cut = true;
            for (int k = 0; k < 5; k++) {
                Colour c = shade(scene, x + 0.5 + offsets[k][0], y + 0.5 + offsets[k][1]);
                Rgb q{channel(c.r), channel(c.g), channel(c.b)};
                if (k == 0)
                    want = q;
                else if (q.r != want.r || q.g != want.g || q.b != want.b)
                    clear_cut = false;
            }
            if (!clear_cut)
                continue;
            compared++;
            Rgb got = pixel(frame, x, y);
            if (!near_rgb(got, want)) {
                if (wrong++ < 5)
                    report += " at (" + std::to_string(x) + ", " + std::to_string(y) + ") " +
                              str(got) + " instead of " + str(want) + ";";
            }
        }
    }
    EXPECT_GT(compared, W * H * 9 / 10);
    EXPECT_EQ(wrong, 0) << "of " << compared << " pixels:" << report;
}

struct FrameCase {
    const char *name;
    std::vector<long long> before; // frames drawn first in the same context
    long long ms;
    Scene scene;
};

double bg(long long previous_ms) {
    return std::max(0.0, sin(previous_ms / 50.0));
}

std::vector<FrameCase> frame_cases() {
    return {
        {"nothing at 0 s", {}, 0, scene_at(0, 0)},
        {"fading grid at 2.5 s", {}, 2500, scene_at(2500, 0)},
        {"grid past full brightness at 7 s", {}, 7000, scene_at(7000, 0)},
        {"first section-2 frame, grid unblended", {8000}, 8501, scene_at(8501, 0, true)},
        {"banner's left edge at 17.75 s", {17733}, 17750, scene_at(17750, 0)},
        {"banner's halves at 22 s", {21983}, 22000, scene_at(22000, 0)},
        {"flashing background behind the grid 2 s into the strobe",
         {into("flash-grid", 1983)},
         into("flash-grid", 2000),
         scene_at(into("flash-grid", 2000), bg(into("flash-grid", 1983)))},
        {"picture under the grid at 40 s", {39983}, 40000, scene_at(40000, bg(39983))},
        // A context made by a window switch starts with texturing off; its clear colour is the
        // flash of the step before all the same.
        {"picture in a new context at 40 s", {}, 40000, scene_at(40000, bg(39983))},
        {"final picture in a new context at 62 s",
         {},
         into("final", 2000),
         scene_at(into("final", 2000), 0)},
        {"final picture with its banner at 66 s",
         {45000, into("final", 1000)},
         into("final-banner", 2000),
         scene_at(into("final-banner", 2000), 0)},
    };
}

TEST(TimelineFrames, MatchTheirReferences) {
    for (const FrameCase &c : frame_cases()) {
        SCOPED_TRACE(c.name);
        fresh_context();
        for (long long ms : c.before)
            draw_at(ms);
        expect_frame(frame_at(c.ms), c.scene);
    }
}

// The grey of a section-3 frame's step is the background of the frames of the next step: the
// first step of section 3 clears to black, and a negative sine clears to black as well. Frames
// of one step share their background, however many there are and however far apart the frames
// drawn before them are; a new context clears to the flash of the step before all the same.
TEST(TimelineFrames, ClearColourLagsOneStep) {
    // The cuts into section 3 and between its halves, each on a step's start.
    const long long c = into("flash-grid", 0), h = into("flash-picture", 0);
    struct {
        bool new_context;
        long long ms;
        double grey; // the background
    } frames[] = {
        {true, c - 10, 0},
        {false, c + 1, 0},
        {false, c + 16, 0},
        {false, c + 20, 0},
        {false, c + 33, bg(c + 16)},
        {false, c + 40, bg(c + 16)},
        {false, c + 100, bg(c + 83)},
        {false, c + 200, bg(c + 183)},
        {true, c + 210, bg(c + 183)},
        {false, h + 1, bg(h - 17)},
        {false, h + 16, bg(h)},
        {false, c + 1000, bg(c + 983)},
    };
    for (auto f : frames) {
        SCOPED_TRACE(f.ms);
        if (f.new_context)
            fresh_context();
        std::string frame = frame_at(f.ms);
        if (f.ms <= c)
            continue;
        // A corner that neither the grids nor the section-3b picture reach.
        Rgb corner = pixel(frame, 3, 3);
        int g = channel(f.grey);
        EXPECT_TRUE(near_rgb(corner, {g, g, g}, 1)) << str(corner) << " instead of grey " << g;
    }
    // After section 3 the clear colour stays at the grey of its last step, hidden behind the
    // final picture, in a new context too.
    for (bool new_context : {false, true}) {
        if (new_context)
            fresh_context();
        draw_at(60001);
        draw_at(61000);
        GLfloat clear[4];
        glGetFloatv(GL_COLOR_CLEAR_VALUE, clear);
        EXPECT_NEAR(clear[0], bg(60000), 1e-6);
    }
}

// Section 2 leaves blending on, so every section-2 frame but those of its first 1/60 s step draws
// its grid blended with itself: over black that squares each component. A new context starts
// unblended again.
TEST(TimelineFrames, FirstSectionTwoStepIsUnblendedAlsoAfterASwitch) {
    const Rgb b = slot_pictures()[1].at(0, 0);
    auto sq = [](int c) { return channel((c / 255.0) * (c / 255.0)); };
    const Rgb unblended = b, blended = {sq(b.r), sq(b.g), sq(b.b)};
    struct {
        bool new_context;
        long long ms;
        bool blend_before; // as the frame before left it
        Rgb centre;
    } frames[] = {{true, 8000, false, {}},
                  {false, 8508, false, unblended}, // in the last step of section 1
                  {false, 8516, true, unblended},  // the first step of section 2
                  {false, 8524, true, unblended},  // still that step
                  {false, 8533, true, blended},
                  {false, 8541, true, blended},
                  {true, 8550, false, unblended},
                  {false, 8566, true, blended},
                  {true, 8501, false, unblended},
                  {false, 8533, true, blended}};
    for (auto f : frames) {
        SCOPED_TRACE(f.ms);
        if (f.new_context)
            fresh_context();
        EXPECT_EQ(enabled(GL_BLEND), f.blend_before);
        std::string frame = frame_at(f.ms);
        if (f.ms > 8500) {
            Rgb centre = pixel(frame, W / 2, H / 2);
            EXPECT_TRUE(near_rgb(centre, f.centre))
                << str(centre) << " instead of " << str(f.centre);
        }
    }
}

} // namespace

// The window stops drawing where the scene says a frame would show nothing new: wherever it says
// so, the frame really is the one before it, in the same context and in a new one; and the cuts
// into and out of the held picture (a jump back) do count as changes.
TEST(TimelineFrames, HeldOnlyWhereEveryFrameIsTheSame) {
    fresh_context();
    for (long long ms = 58000; ms < 60000; ms += 400)
        draw_at(ms);
    std::string held;
    long long held_since = -1, last = 58000;
    int still = 0;
    for (long long ms = 60000; ms <= 200000; ms += ms < 70000 ? 250 : 15000) {
        SCOPED_TRACE(ms);
        std::string frame = frame_at(ms);
        if (!scene_frame_changes((double)last, (double)ms)) {
            ASSERT_GE(held_since, 0);
            EXPECT_TRUE(frame == held) << "a held frame differs from the one before it";
            still++;
        } else {
            held_since = ms;
        }
        held = frame;
        last = ms;
    }
    EXPECT_GE(still, 30) << "the closing picture is not held throughout";
    EXPECT_LE(held_since, 64250) << "held only from " << held_since << " ms";

    // A new context (a window switch) draws the same held picture.
    fresh_context();
    EXPECT_TRUE(frame_at(100000) == held);
    EXPECT_TRUE(scene_frame_changes(100000, 30000)) << "a jump back must be drawn";
    EXPECT_TRUE(scene_frame_changes(63990, 64010)) << "the last cut must be drawn";
}
