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

// One grid or picture quad of a frame, facing the eye in the plane z of eye space: its centre and
// half sizes, the slot it shows (a picture's top row on its top edge), the grey it is drawn
// with, how it blends, and whether it is a 64-unit grid of 4-unit cells (512 triangles) or a
// picture quad (2 triangles).
struct SceneLayer {
    bool grid;
    double z, cx, cy, hx, hy;
    int slot;
    double grey;
    Blend blend;
};

// What the section with this key draws at `ms`, in drawing order: the one description of the
// scene that the feedback tests and the reference frames are both checked against. Blending is as
// in every frame of a section after its first 1/60 s step.
inline std::vector<SceneLayer> section_layers(const std::string &key, long long ms) {
    double z3 = 0.1 * sin(ms / 10.0) - 71.3;
    if (key == "fade-in")
        return {{true, -60, 0, 0, 32, 32, 2, ms / 5000.0, OPAQUE},
                // In the eye plane, in front of the near plane: clipped away whole.
                {false, 0, 0, 0, 1, 1, 0, 1, ONE_MINUS_SRC_COLOR}};
    if (key == "banner")
        return {{true, -40, 0, 0, 32, 32, 1, 1, SRC_COLOR},
                {false, -4, 45 - ms / 500.0, 0.4, 10, 2, 3, 1, SRC_COLOR}};
    if (key == "flash-grid")
        return {{true, z3, 0, 0, 32, 32, 1, 1, SRC_COLOR}};
    if (key == "flash-picture")
        return {{false, z3 + 68, 0, 0, 1.6, 1, 1, 1, SRC_COLOR},
                {true, -70, 0, 0, 32, 32, 2, 1, ONE_MINUS_SRC_COLOR}};
    if (key == "final")
        return {{false, -2, 0, 0, 1, 1, 4, 1, OPAQUE}};
    if (key == "final-banner")
        return {{false, -2, 0, 0, 1, 1, 4, 1, OPAQUE},
                {false, -1.9, 0, 0, 0.5, 0.125, 5, 1, OPAQUE}};
    ADD_FAILURE() << "no description of the section " << key;
    return {};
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
// Consecutive polygons in one plane parallel to the screen: one grid or one picture quad.
struct Batch {
    double z;
    std::vector<Polygon> polys;
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
};

inline std::vector<Batch> batches(const std::vector<Polygon> &polys) {
    std::vector<Batch> out;
    for (const Polygon &p : polys) {
        if (out.empty() || std::fabs(out.back().z - p[0].z) > 1e-3)
            out.push_back({p[0].z, {}});
        Batch &b = out.back();
        b.polys.push_back(p);
        for (const Vertex &v : p) {
            b.x0 = std::min(b.x0, v.x);
            b.x1 = std::max(b.x1, v.x);
            b.y0 = std::min(b.y0, v.y);
            b.y1 = std::max(b.y1, v.y);
        }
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
