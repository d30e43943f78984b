// SPDX-License-Identifier: MIT
// The effects as real GL sees them: the vertex streams of the distortion grid, the cube and the
// plane caught in feedback mode, and the XOR pattern read back from its texture.
#include <gtest/gtest.h>

#include "feedback.h"
#include "loleffekter.h"
#include "objectslol.h"
#include "png_load.h"

#include <GL/gl.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <vector>

namespace {

// One vertex of the feedback stream, mapped back to object coordinates.
struct Vertex {
    float x, y, z;
    float color[4];
    float s, t;
};

using Polygon = std::vector<Vertex>;

// The projection below maps object (x, y, z) to window (x + 64, y + 64, 0.5 - z / 4) exactly.
const int kViewport = 128;

// The polygons `draw` sends, in the object space of the projection below. Any token other than a
// polygon is a failure of its own.
std::vector<Polygon> feedback(const std::function<void()> &draw) {
    Feedback f = record_feedback(draw);
    EXPECT_FALSE(f.overflowed) << "feedback buffer overflowed";
    EXPECT_EQ(f.other_tokens, 0) << "feedback tokens other than polygons";
    std::vector<Polygon> polygons;
    for (const FeedbackPolygon &p : f.polygons) {
        Polygon polygon;
        for (const FeedbackVertex &v : p)
            polygon.push_back({float(v.x - kViewport / 2),
                               float(v.y - kViewport / 2),
                               float((0.5 - v.z) * 4),
                               {float(v.r), float(v.g), float(v.b), float(v.a)},
                               float(v.s),
                               float(v.t)});
        polygons.push_back(polygon);
    }
    return polygons;
}
bool same_vertex(const Vertex &a, const Vertex &b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.s == b.s && a.t == b.t;
}

// Mesa hands each quad (v0, v1, v2, v3) back as the triangles (v0, v1, v3) and (v1, v2, v3);
// this puts the quads together again, in the order they were sent.
std::vector<Polygon> quads(const std::vector<Polygon> &triangles) {
    std::vector<Polygon> result;
    EXPECT_EQ(triangles.size() % 2, 0u);
    for (size_t k = 0; k + 1 < triangles.size(); k += 2) {
        const Polygon &a = triangles[k];
        const Polygon &b = triangles[k + 1];
        if (a.size() != 3 || b.size() != 3 || !same_vertex(a[1], b[0]) ||
            !same_vertex(a[2], b[2])) {
            ADD_FAILURE() << "triangles " << k << " and " << k + 1 << " do not form a quad";
            return result;
        }
        result.push_back({a[0], a[1], b[1], a[2]});
    }
    return result;
}

struct Corner {
    float x, y, z, s, t;
};

void expect_corner(const Vertex &got, const Corner &want, const testing::Message &where) {
    SCOPED_TRACE(where);
    EXPECT_NEAR(got.x, want.x, 1e-4);
    EXPECT_NEAR(got.y, want.y, 1e-4);
    EXPECT_NEAR(got.z, want.z, 1e-4);
    EXPECT_NEAR(got.s, want.s, 1e-6);
    EXPECT_NEAR(got.t, want.t, 1e-6);
}

void expect_color(const Vertex &v, const float (&want)[4]) {
    for (int k = 0; k < 4; k++)
        EXPECT_NEAR(v.color[k], want[k], 1.0 / 255);
}

std::vector<float> get_floats(GLenum what, int n) {
    std::vector<float> v(n);
    glGetFloatv(what, v.data());
    return v;
}

GLuint bound_texture() {
    GLint name = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &name);
    return (GLuint)name;
}

// A slot texture of the tests' own for every slot, one texel each, and a projection that maps
// object coordinates one to one onto window coordinates.
class Effects : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        for (int k = 0; k < texture_slot_count; k++) {
            GLuint name;
            glGenTextures(1, &name);
            glBindTexture(GL_TEXTURE_2D, name);
            unsigned char texel[4] = {(unsigned char)(40 * k), 0, 0, 255};
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
            textures[k].gl_name = name;
        }
        glBindTexture(GL_TEXTURE_2D, 0);
    }

    void SetUp() override {
        glViewport(0, 0, kViewport, kViewport);
        glMatrixMode(GL_PROJECTION);
        glLoadIdentity();
        glOrtho(-kViewport / 2, kViewport / 2, -kViewport / 2, kViewport / 2, -2, 2);
        glMatrixMode(GL_MODELVIEW);
        glLoadIdentity();
        glDisable(GL_TEXTURE_2D);
        glDisable(GL_BLEND);
        glDisable(GL_CULL_FACE);
        glDisable(GL_DEPTH_TEST);
        glBindTexture(GL_TEXTURE_2D, 0);
        glColor4fv(color);
        while (glGetError() != GL_NO_ERROR) {
        }
    }

    void TearDown() override {
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);
    }

    const float color[4] = {0.25f, 0.5f, 0.75f, 1.0f};
};

// The corner order of one cell, from its first lattice point.
const int kCellCorners[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};

struct GridCase {
    int size;
    int cells;
    float first[2];        // first vertex
    float second_cell[2];  // first vertex of the second cell
    float last[2];         // last vertex
    float lowest, highest; // range of x and y over all vertices
};

// Type 2 lays the texture over the lattice undistorted: s = a / 64 and t = b / 64 at lattice
// point (a, b), so every texture coordinate says which lattice point the vertex belongs to.
TEST_F(Effects, GridVertexStream) {
    const GridCase cases[] = {
        {64, 256, {-32, -32}, {-32, -28}, {32, 28}, -32, 32},
        {10, 9, {-5, -5}, {-5, -1}, {7, 3}, -5, 7},
        {65, 289, {-32.5f, -32.5f}, {-32.5f, -28.5f}, {35.5f, 31.5f}, -32.5f, 35.5f},
        {0, 0, {}, {}, {}, 0, 0},
    };
    const int step = 4;
    for (const GridCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size);
        std::vector<Polygon> cells =
            quads(feedback([&] { draw_distortion(c.size, 0.75f, 2, step, 1); }));
        ASSERT_EQ((int)cells.size(), c.cells);
        if (c.cells == 0)
            continue;
        EXPECT_FLOAT_EQ(cells.front()[0].x, c.first[0]);
        EXPECT_FLOAT_EQ(cells.front()[0].y, c.first[1]);
        EXPECT_FLOAT_EQ(cells[1][0].x, c.second_cell[0]);
        EXPECT_FLOAT_EQ(cells[1][0].y, c.second_cell[1]);
        EXPECT_FLOAT_EQ(cells.back()[3].x, c.last[0]);
        EXPECT_FLOAT_EQ(cells.back()[3].y, c.last[1]);

        // Column by column: the cell whose first corner is (i, j) comes at position
        // (i / step) * columns + j / step.
        const double half = c.size / 2.0;
        const int per_side = (c.size + step - 1) / step;
        float lowest = INFINITY, highest = -INFINITY;
        for (int n = 0; n < c.cells; n++) {
            int i = n / per_side * step, j = n % per_side * step;
            for (int k = 0; k < 4; k++) {
                int a = i + kCellCorners[k][0] * step, b = j + kCellCorners[k][1] * step;
                expect_corner(cells[n][k],
                              {float(a - half), float(b - half), 0, a / 64.0f, b / 64.0f},
                              testing::Message() << "cell " << n << " corner " << k);
                expect_color(cells[n][k], color);
                lowest = std::min({lowest, cells[n][k].x, cells[n][k].y});
                highest = std::max({highest, cells[n][k].x, cells[n][k].y});
                if (c.size % 2) {
                    EXPECT_EQ(std::fabs(std::fmod(cells[n][k].x, 1.0f)), 0.5f);
                    EXPECT_EQ(std::fabs(std::fmod(cells[n][k].y, 1.0f)), 0.5f);
                }
            }
        }
        EXPECT_EQ(lowest, c.lowest);
        EXPECT_EQ(highest, c.highest);
    }
}

// The phase and the type reach the coordinate function unchanged, for every corner.
TEST_F(Effects, GridCarriesPhaseAndType) {
    const int types[] = {3, 4, 5, 6, 7, 8};
    for (int type : types) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        const float phase = 1.37f;
        std::vector<Polygon> cells =
            quads(feedback([&] { draw_distortion(16, phase, type, 4, 2); }));
        ASSERT_EQ(cells.size(), 16u);
        for (int n = 0; n < 16; n++) {
            for (int k = 0; k < 4; k++) {
                int a = n / 4 * 4 + kCellCorners[k][0] * 4, b = n % 4 * 4 + kCellCorners[k][1] * 4;
                float s, t;
                make_distortion(a, b, &s, &t, phase, type);
                EXPECT_FLOAT_EQ(cells[n][k].s, s) << "cell " << n << " corner " << k;
                EXPECT_FLOAT_EQ(cells[n][k].t, t) << "cell " << n << " corner " << k;
            }
        }
    }
}

// Afterwards the slot's texture is bound and texturing on; colour, blending and the matrices are
// as the caller left them. A size of 0 or less draws nothing but binds and enables all the same.
TEST_F(Effects, GridLeavesSlotBoundAndNothingElseChanged) {
    const int sizes[] = {64, 0, -8};
    for (int size : sizes) {
        for (int slot = 0; slot < texture_slot_count; slot++) {
            SCOPED_TRACE(testing::Message() << "size " << size << " slot " << slot);
            SetUp();
            glEnable(GL_BLEND);
            glBlendFunc(GL_SRC_ALPHA, GL_ONE);
            glTranslatef(1, 2, -3);
            std::vector<float> modelview = get_floats(GL_MODELVIEW_MATRIX, 16);
            std::vector<float> projection = get_floats(GL_PROJECTION_MATRIX, 16);

            std::vector<Polygon> polygons =
                feedback([&] { draw_distortion(size, 2.5f, 5, 4, slot); });
            if (size <= 0) {
                EXPECT_TRUE(polygons.empty());
            }
            EXPECT_EQ(bound_texture(), textures[slot].gl_name);
            EXPECT_TRUE(glIsEnabled(GL_TEXTURE_2D));

            EXPECT_EQ(get_floats(GL_CURRENT_COLOR, 4), std::vector<float>(color, color + 4));
            EXPECT_TRUE(glIsEnabled(GL_BLEND));
            GLint src = 0, dst = 0, mode = 0;
            glGetIntegerv(GL_BLEND_SRC, &src);
            glGetIntegerv(GL_BLEND_DST, &dst);
            glGetIntegerv(GL_MATRIX_MODE, &mode);
            EXPECT_EQ(src, GL_SRC_ALPHA);
            EXPECT_EQ(dst, GL_ONE);
            EXPECT_EQ(mode, GL_MODELVIEW);
            EXPECT_EQ(get_floats(GL_MODELVIEW_MATRIX, 16), modelview);
            EXPECT_EQ(get_floats(GL_PROJECTION_MATRIX, 16), projection);
        }
    }
}

// A step below 1 or a slot outside the table makes the call do nothing: it returns, draws
// nothing and leaves the binding and texturing as they were.
TEST_F(Effects, GridRefusesStepBelowOneAndSlotOutsideTable) {
    struct Args {
        int step, slot;
    };
    const int past = texture_slot_count;
    const Args cases[] = {{0, 1},    {-4, 1},      {INT_MIN, 0}, {4, -1},
                          {4, past}, {4, INT_MAX}, {0, past}};
    GLuint sentinel = textures[4].gl_name;
    for (const Args &c : cases) {
        SCOPED_TRACE(testing::Message() << "step " << c.step << " slot " << c.slot);
        glDisable(GL_TEXTURE_2D);
        glBindTexture(GL_TEXTURE_2D, sentinel);
        std::vector<Polygon> polygons =
            feedback([&] { draw_distortion(64, 0, 2, c.step, c.slot); });
        EXPECT_TRUE(polygons.empty());
        EXPECT_EQ(bound_texture(), sentinel);
        EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
    }
}

const Corner kCube[6][4] = {
    {{-1, -1, 1, 0, 0}, {-1, 1, 1, 0, 1}, {1, 1, 1, 1, 1}, {1, -1, 1, 1, 0}},
    {{-1, -1, -1, 0, 0}, {-1, 1, -1, 0, 1}, {1, 1, -1, 1, 1}, {1, -1, -1, 1, 0}},
    {{-1, -1, 1, 0, 0}, {-1, -1, -1, 0, 1}, {-1, 1, -1, 1, 1}, {-1, 1, 1, 1, 0}},
    {{1, -1, 1, 0, 0}, {1, -1, -1, 0, 1}, {1, 1, -1, 1, 1}, {1, 1, 1, 1, 0}},
    {{-1, 1, 1, 0, 0}, {1, 1, 1, 0, 1}, {1, 1, -1, 1, 1}, {-1, 1, -1, 1, 0}},
    {{-1, -1, 1, 0, 0}, {1, -1, 1, 0, 1}, {1, -1, -1, 1, 1}, {-1, -1, -1, 1, 0}},
};

void expect_cube(const std::vector<Polygon> &faces, const float (&color)[4]) {
    ASSERT_EQ(faces.size(), 6u);
    for (int f = 0; f < 6; f++) {
        for (int k = 0; k < 4; k++) {
            expect_corner(faces[f][k], kCube[f][k],
                          testing::Message() << "face " << f + 1 << " corner " << k + 1);
            expect_color(faces[f][k], color);
        }
    }
}

// The cube binds, enables and colours nothing: whatever the caller set shows through.
TEST_F(Effects, CubeVertexStream) {
    GLuint name = textures[0].gl_name;
    glBindTexture(GL_TEXTURE_2D, name);
    expect_cube(quads(feedback(draw_cube)), color);
    EXPECT_EQ(bound_texture(), name);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_EQ(get_floats(GL_CURRENT_COLOR, 4), std::vector<float>(color, color + 4));
}

TEST_F(Effects, PlaneVertexStream) {
    GLuint name = textures[5].gl_name;
    glBindTexture(GL_TEXTURE_2D, name);
    std::vector<Polygon> faces = quads(feedback(plane));
    ASSERT_EQ(faces.size(), 1u);
    const Corner want[4] = {{-1, -1, 0, 0, 0}, {-1, 1, 0, 0, 1}, {1, 1, 0, 1, 1}, {1, -1, 0, 1, 0}};
    for (int k = 0; k < 4; k++) {
        expect_corner(faces[0][k], want[k], testing::Message() << "corner " << k + 1);
        expect_color(faces[0][k], color);
    }
    EXPECT_EQ(bound_texture(), name);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
}

// The pattern's texture, read back as GL holds it: 64 rows of 64 RGBA texels.
std::vector<unsigned char> read_bound_texture() {
    std::vector<unsigned char> texels(64 * 64 * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
    return texels;
}

struct Texel {
    int row, col, grey;
};

struct FractalCase {
    int factor;
    std::vector<Texel> texels;
};

// Texel (r, c) is the low byte of r * factor, taken modulo 2^32, XOR c; alpha is opaque.
TEST_F(Effects, FractalTexels) {
    std::vector<FractalCase> cases = {
        {1, {{5, 3, 6}, {63, 0, 63}, {0, 0, 0}}},
        {0, {{0, 0, 0}, {17, 9, 9}, {63, 63, 63}, {40, 0, 0}}},
        {5, {{60, 3, 47}, {1, 0, 5}, {51, 0, 255}}},
        {-1, {{1, 0, 255}, {2, 1, 255}, {0, 7, 7}}},
        // r * INT_MAX wraps to -r, r * INT_MIN to a multiple of 2^31.
        {INT_MAX, {{1, 0, 255}, {3, 0, 253}, {63, 1, 192}}},
        {INT_MIN, {{1, 5, 5}, {63, 63, 63}}},
        {0x10001, {{2, 0, 2}, {63, 63, 0}}},
    };
    for (const FractalCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "factor " << c.factor);
        draw_fractal(c.factor);
        std::vector<unsigned char> texels = read_bound_texture();
        for (const Texel &t : c.texels) {
            const unsigned char *p = &texels[(t.row * 64 + t.col) * 4];
            EXPECT_EQ(p[0], t.grey) << "row " << t.row << " column " << t.col;
        }
        for (int r = 0; r < 64; r++) {
            for (int col = 0; col < 64; col++) {
                const unsigned char *p = &texels[(r * 64 + col) * 4];
                int grey = int(((long long)r * c.factor) & 0xff) ^ col;
                ASSERT_EQ(p[0], grey) << "row " << r << " column " << col;
                ASSERT_EQ(p[1], grey) << "row " << r << " column " << col;
                ASSERT_EQ(p[2], grey) << "row " << r << " column " << col;
                ASSERT_EQ(p[3], 255) << "row " << r << " column " << col;
            }
        }
    }
}

// The pattern goes up like every procedural texture and stays bound; texturing is left alone.
TEST_F(Effects, FractalTextureState) {
    draw_fractal(3);
    GLint value = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &value);
    EXPECT_EQ(value, GL_REPEAT);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &value);
    EXPECT_EQ(value, GL_REPEAT);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &value);
    EXPECT_EQ(value, GL_NEAREST);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &value);
    EXPECT_EQ(value, GL_NEAREST);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &value);
    EXPECT_EQ(value, 64);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &value);
    EXPECT_EQ(value, 64);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &value);
    EXPECT_EQ(value, GL_RGBA);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &value);
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(glIsEnabled(GL_TEXTURE_2D));
    EXPECT_EQ(get_floats(GL_CURRENT_COLOR, 4), std::vector<float>(color, color + 4));
}

// Every call makes a new pattern texture, and the one it replaces is gone: repeated calls keep
// the number of live texture objects where it was.
TEST_F(Effects, FractalLeaksNoTextures) {
    GLuint probe;
    glGenTextures(1, &probe);
    glDeleteTextures(1, &probe);
    GLuint highest = probe + 64;
    auto live = [&] {
        int n = 0;
        for (GLuint name = 1; name <= highest + 64; name++)
            n += glIsTexture(name) ? 1 : 0;
        return n;
    };
    int before_checkerboard = live();
    make_texture();
    highest = std::max(highest, bound_texture());
    for (int k = 0; k < 20; k++) {
        GLuint before = bound_texture();
        draw_fractal(k);
        GLuint after = bound_texture();
        EXPECT_NE(after, 0u);
        if (after != before) {
            EXPECT_FALSE(glIsTexture(before)) << "call " << k << " kept texture " << before;
        }
        highest = std::max(highest, after);
    }
    int settled = live();
    for (int k = 0; k < 20; k++)
        draw_fractal(k * 7);
    highest = std::max(highest, bound_texture());
    EXPECT_EQ(live(), settled);
    EXPECT_EQ(settled, before_checkerboard + 1);
}

// The pattern's cube is the cube, drawn with the new pattern bound.
TEST_F(Effects, FractalDrawsTheCube) {
    expect_cube(quads(feedback([] { draw_fractal(1); })), color);
    std::vector<unsigned char> texels = read_bound_texture();
    EXPECT_EQ(texels[(5 * 64 + 3) * 4], 6);
}

} // namespace
