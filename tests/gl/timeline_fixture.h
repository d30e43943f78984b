// SPDX-License-Identifier: MIT
// What the timeline tests share: a clock set to an exact millisecond, a fresh context with the
// assets of a directory of small pictures made here, feedback of one frame read back as eye-space
// vertices, and the frame as it was just before its buffer swap, taken in the frame's present
// hook.
#pragma once

// gtest comes before the X headers, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include "feedback.h"
#include "glcontext.h"
#include "main.h"
#include "png_load.h"
#include "proc.h"
#include "xlib.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include "png_write.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace tl {

const int W = 640;
const int H = 480;

struct Rgb {
    int r, g, b;
};

// A picture as it goes into a PNG: rows top first.
struct Picture {
    int w, h;
    std::vector<Rgb> texels;
    Rgb at(int col, int row) const {
        return texels[row * w + col];
    }
};

inline Picture solid(Rgb c) {
    return {1, 1, {c}};
}

// One picture per slot, every colour distinct, so that a wrong slot shows. The banners have a
// left and a right half and the final picture 4x4 texels, so that a mirrored or shifted
// placement shows too.
inline const std::vector<Picture> &slot_pictures() {
    static std::vector<Picture> pics = [] {
        std::vector<Picture> p;
        p.push_back(solid({230, 30, 200}));                   // lol.png
        p.push_back(solid({153, 102, 51}));                   // back.png
        p.push_back(solid({51, 153, 204}));                   // test.png
        p.push_back({2, 1, {{230, 77, 26}, {26, 128, 230}}}); // scroll.png
        Picture final_pic{4, 4, {}};                          // lolsex.png
        for (int row = 0; row < 4; row++)
            for (int col = 0; col < 4; col++)
                final_pic.texels.push_back({40 + 60 * col, 40 + 60 * row, 90 + 20 * (row ^ col)});
        p.push_back(final_pic);
        p.push_back({2, 1, {{250, 250, 60}, {60, 250, 250}}}); // error.png
        // Any slot past these: a colour of its own, far from the others'.
        for (int k = (int)p.size(); k < texture_slot_count; k++)
            p.push_back(solid({(90 + 70 * k) % 256, (200 + 110 * k) % 256, (30 + 150 * k) % 256}));
        return p;
    }();
    return pics;
}

inline void write_picture(const std::string &path, const Picture &pic) {
    std::vector<unsigned char> rgb;
    for (int y = 0; y < pic.h; y++) {
        for (int x = 0; x < pic.w; x++) {
            Rgb c = pic.at(x, y);
            rgb.push_back((unsigned char)c.r);
            rgb.push_back((unsigned char)c.g);
            rgb.push_back((unsigned char)c.b);
        }
    }
    ASSERT_TRUE(write_png(path, pic.w, pic.h, 3, rgb.data())) << path;
}

inline std::string &workdir() {
    static std::string dir;
    return dir;
}

inline void remove_workdir() {
    remove_scratch_dir(workdir());
}

// The pictures go into a temporary working directory once per program; the demo finds them under
// "pictures/" there.
inline void enter_workdir() {
    if (!workdir().empty())
        return;
    workdir() = scratch_dir("timeline");
    atexit(remove_workdir);
    mkdir((workdir() + "/pictures").c_str(), 0755);
    for (int i = 0; i < picture_count; i++)
        write_picture(workdir() + "/" + pictures[i].path, slot_pictures()[pictures[i].slot]);
    ASSERT_EQ(chdir(workdir().c_str()), 0);
}

// How a layer is composited: over what lies under it, with the blend function the section sets.
enum Blend {
    OPAQUE,
    SRC_COLOR,           // (GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR)
    ONE_MINUS_SRC_COLOR, // (GL_ONE_MINUS_SRC_COLOR, GL_SRC_COLOR)
};

// One layer of a frame, by what GL records of it: the triangles of one draw in the section's
// order, the box in eye space that holds them all, the slot whose texture they show (-1 for a
// texture that is none of the slots'), the grey their vertices are drawn with, how they blend,
// and whether their texture coordinates carry the whole picture once, its top row on the top
// edge (a picture quad; a grid's coordinates move, and other shapes say false). Any shape of any
// effect is described so: a flat one has z0 == z1.
struct SceneLayer {
    int triangles;
    double x0, x1, y0, y1, z0, z1;
    int slot;
    double grey;
    Blend blend;
    bool picture;
};

// The two shapes the demo's sections are made of so far: a 64-unit distortion grid of 4-unit
// cells around the model-view origin, and a picture quad of half sizes hx, hy around (cx, cy).
inline SceneLayer grid_layer(double z, int slot, double grey, Blend blend) {
    return {512, -32, 32, -32, 32, z, z, slot, grey, blend, false};
}
inline SceneLayer picture_layer(double z, double cx, double cy, double hx, double hy, int slot,
                                double grey, Blend blend) {
    return {2, cx - hx, cx + hx, cy - hy, cy + hy, z, z, slot, grey, blend, true};
}

// The state a frame of a section leaves: blending, depth test, texturing, the slot bound last
// (-1: not looked at) and the blend function.
struct SceneState {
    bool blend, depth, texture;
    int slot;
    GLenum src, dst;
};

// What the section with this key draws at `ms` (its layers, in drawing order, as in every frame
// of the section after its first 1/60 s step), the state its frame leaves, and whether it clears
// to the flash of its step: the one description of the scene that the feedback tests and the
// reference frames are both checked against. A new section is a row here.
struct SectionDrawing {
    const char *key;
    std::vector<SceneLayer> (*layers)(long long ms);
    SceneState after;
    bool flashes;
};

inline const std::vector<SectionDrawing> &section_drawings() {
    const GLenum SC = GL_SRC_COLOR, OMSC = GL_ONE_MINUS_SRC_COLOR;
    static const std::vector<SectionDrawing> rows = {
        {"fade-in",
         [](long long ms) -> std::vector<SceneLayer> {
             return {grid_layer(-60, 2, ms / 5000.0, OPAQUE),
                     // In the eye plane, in front of the near plane: clipped away whole.
                     picture_layer(0, 0, 0, 1, 1, 0, 1, ONE_MINUS_SRC_COLOR)};
         },
         {false, false, true, 0, OMSC, SC},
         false},
        {"banner",
         [](long long ms) -> std::vector<SceneLayer> {
             return {grid_layer(-40, 1, 1, SRC_COLOR),
                     picture_layer(-4, 45 - ms / 500.0, 0.4, 10, 2, 3, 1, SRC_COLOR)};
         },
         {true, false, true, 3, SC, OMSC},
         false},
        {"flash-grid",
         [](long long ms) -> std::vector<SceneLayer> {
             return {grid_layer(0.1 * sin(ms / 10.0) - 71.3, 1, 1, SRC_COLOR)};
         },
         {true, false, true, 1, SC, OMSC},
         true},
        {"flash-picture",
         [](long long ms) -> std::vector<SceneLayer> {
             double z = 0.1 * sin(ms / 10.0) - 71.3;
             return {picture_layer(z + 68, 0, 0, 1.6, 1, 1, 1, SRC_COLOR),
                     grid_layer(-70, 2, 1, ONE_MINUS_SRC_COLOR)};
         },
         {true, false, true, 2, OMSC, SC},
         true},
        {"final",
         [](long long) -> std::vector<SceneLayer> {
             return {picture_layer(-2, 0, 0, 1, 1, 4, 1, OPAQUE)};
         },
         {false, true, true, 4, OMSC, SC},
         false},
        {"final-banner",
         [](long long) -> std::vector<SceneLayer> {
             return {picture_layer(-2, 0, 0, 1, 1, 4, 1, OPAQUE),
                     picture_layer(-1.9, 0, 0, 0.5, 0.125, 5, 1, OPAQUE)};
         },
         {false, true, true, 5, OMSC, SC},
         false},
    };
    return rows;
}

// The description of the section with this key; null, after a failure, for none.
inline const SectionDrawing *section_drawing(const std::string &key) {
    for (const SectionDrawing &d : section_drawings())
        if (key == d.key)
            return &d;
    ADD_FAILURE() << "no description of the section " << key
                  << " in section_drawings() (tests/gl/timeline_fixture.h)";
    return nullptr;
}

// What the section with this key draws at `ms`, in drawing order.
inline std::vector<SceneLayer> section_layers(const std::string &key, long long ms) {
    const SectionDrawing *d = section_drawing(key);
    return d ? d->layers(ms) : std::vector<SceneLayer>();
}

// The key of the section a frame at `ms` draws, empty for none.
inline std::string section_key_at(long long ms) {
    int row = timeline_section((float)ms);
    return row < 0 ? std::string() : timeline[row].key;
}

// The time `offset` ms into the section with this key, as the program's table has it, so that a
// case stays in its section when cuts move or sections come in between.
inline long long into(const char *key, long long offset) {
    for (int i = 0; i < timeline_length; i++)
        if (std::string(timeline[i].key) == key)
            return timeline[i].after + offset;
    ADD_FAILURE() << "no section " << key << " in the timeline";
    return 0;
}

// The clock: the demo's start reading is far from 0, so that a frame's time only comes out right
// when the start is subtracted.
const long long start_reading = 1700000000000LL;
inline long long &now() {
    static long long n;
    return n;
}
inline long long fake_clock() {
    return now();
}

// Swaps seen and, when asked for, the back buffer just before the swap: that is the frame the
// window shows.
struct SwapLog {
    int count = 0;
    bool keep = false;
    std::string frame;
};
inline SwapLog &swaps() {
    static SwapLog log;
    return log;
}

// Presents a frame as the window does, logging it and keeping its pixels when asked.
inline void logged_present() {
    SwapLog &log = swaps();
    log.count++;
    if (log.keep)
        log.frame = read_back_buffer(W, H);
    swap_test_window();
}

} // namespace tl

namespace tl {

// Throws away the current context and makes a new one with the assets loaded, as the window
// switch does: GL starts again from its initial state.
inline void fresh_context() {
    static std::string display_name;
    if (display_name.empty())
        display_name = DisplayString(gt_display);
    destroy_gl_context();
    ASSERT_TRUE(make_gl_context(display_name, W, H));
    enter_workdir();
    use_frame_driver({fake_clock, logged_present, W, H, 0, start_reading});
    initGL();
}

// Draws one frame at `ms` on the demo clock.
inline void draw_at(long long ms) {
    now() = start_reading + ms;
    drawGLScene();
}

// The frame drawn at `ms`, RGBA bottom row first.
inline std::string frame_at(long long ms) {
    swaps().keep = true;
    draw_at(ms);
    swaps().keep = false;
    return swaps().frame;
}

// A projection of one unit per pixel that keeps everything the timeline draws in view: window
// x = eye x + 320, y = eye y + 240, and depth 0.5 - eye z / 200.
inline void see_everything() {
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-W / 2, W / 2, -H / 2, H / 2, -100, 100);
    glMatrixMode(GL_MODELVIEW);
}

struct Vertex {
    double x, y, z;    // eye space, under see_everything()
    double r, g, b, a; // colour before texturing
    double s, t;
};
using Polygon = std::vector<Vertex>;

// Every polygon GL records for one frame at `ms`; `other` counts tokens that are not polygons.
inline std::vector<Polygon> feedback_at(long long ms, int *other = nullptr) {
    Feedback f = record_feedback([&] { draw_at(ms); });
    EXPECT_FALSE(f.overflowed) << "feedback buffer overflow";
    std::vector<Polygon> polys;
    for (const FeedbackPolygon &fp : f.polygons) {
        Polygon p;
        for (const FeedbackVertex &v : fp)
            p.push_back(
                {v.x - W / 2.0, v.y - H / 2.0, (0.5 - v.z) * 200, v.r, v.g, v.b, v.a, v.s, v.t});
        polys.push_back(p);
    }
    if (other)
        *other = f.other_tokens;
    return polys;
}
// Polygons that belong together (one grid, one picture quad, one shape) and the box that holds
// them; z is the first vertex's.
struct Batch {
    double z;
    std::vector<Polygon> polys;
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9, z0 = 1e9, z1 = -1e9;
    void add(const Polygon &p) {
        polys.push_back(p);
        for (const Vertex &v : p) {
            x0 = std::min(x0, v.x);
            x1 = std::max(x1, v.x);
            y0 = std::min(y0, v.y);
            y1 = std::max(y1, v.y);
            z0 = std::min(z0, v.z);
            z1 = std::max(z1, v.z);
        }
    }
};

// Consecutive polygons in one plane parallel to the screen: one grid or one picture quad.
inline std::vector<Batch> batches(const std::vector<Polygon> &polys) {
    std::vector<Batch> out;
    for (const Polygon &p : polys) {
        if (out.empty() || std::fabs(out.back().z - p[0].z) > 1e-3)
            out.push_back({p[0].z, {}});
        out.back().add(p);
    }
    return out;
}

// The polygons cut into the layers' runs by the layers' triangle counts, whatever their shape;
// empty when the counts do not add up to the polygons recorded.
inline std::vector<Batch> layer_runs(const std::vector<Polygon> &polys,
                                     const std::vector<SceneLayer> &layers) {
    size_t total = 0;
    for (const SceneLayer &l : layers)
        total += size_t(l.triangles);
    if (total != polys.size())
        return {};
    std::vector<Batch> out;
    size_t at = 0;
    for (const SceneLayer &l : layers) {
        out.push_back({polys.empty() ? 0 : polys[at][0].z, {}});
        for (int k = 0; k < l.triangles; k++)
            out.back().add(polys[at++]);
    }
    return out;
}

// The vertex of a batch at eye position (x, y); null if there is none.
inline const Vertex *vertex_at(const Batch &b, double x, double y) {
    for (const Polygon &p : b.polys)
        for (const Vertex &v : p)
            if (std::fabs(v.x - x) < 1e-3 && std::fabs(v.y - y) < 1e-3)
                return &v;
    return nullptr;
}

inline bool enabled(GLenum cap) {
    return glIsEnabled(cap) == GL_TRUE;
}

inline int bound_texture() {
    GLint name = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    return name;
}

// The slot whose texture is bound, -1 for none of them.
inline int bound_slot() {
    for (int k = 0; k < texture_slot_count; k++)
        if ((int)textures[k].gl_name == bound_texture())
            return k;
    return -1;
}

inline Rgb pixel(const std::string &frame, int x, int y) {
    const unsigned char *p = (const unsigned char *)frame.data() + (size_t(y) * W + x) * 4;
    return {p[0], p[1], p[2]};
}

inline int channel(double v) {
    return (int)std::lround(std::min(1.0, std::max(0.0, v)) * 255);
}

inline std::string str(Rgb c) {
    char s[64];
    snprintf(s, sizeof s, "(%d, %d, %d)", c.r, c.g, c.b);
    return s;
}

// Within `tol` of each other in every channel.
inline bool near_rgb(Rgb a, Rgb b, int tol = 2) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

} // namespace tl
