// SPDX-License-Identifier: MIT
// Draws the demo's pictures (the table in src/picture_table.h) into <out-dir>/pictures/.
// Everything is computed here, text included (set with the two DejaVu faces named on the command
// line), so the same inputs give the same bytes on every run.
//
// Usage: make_pictures <out-dir> <bold.ttf> <regular.ttf> [name...]
//
// How each picture is seen decides how it is drawn:
// - The pictures reach the screen with their stored values, without gamma: what is drawn here is
//   what blends on screen, so no gAMA, sRGB or iCCP chunk is written (the loader would re-map).
// - The textures are sampled with nearest filtering, so sizes are picked to be magnified a little
//   rather than minified, and thin features are a few texels wide.
#include <ft2build.h>
#include FT_FREETYPE_H
#include "picture_table.h"
#include "png_write.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

struct Rgb {
    double r, g, b;
};

static Rgb operator+(Rgb a, Rgb b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
static Rgb operator*(Rgb a, double k) {
    return {a.r * k, a.g * k, a.b * k};
}

static Rgb mix(Rgb a, Rgb b, double t) {
    return a * (1 - t) + b * t;
}

static double clamp01(double x) {
    return x < 0 ? 0 : (x > 1 ? 1 : x);
}

static double smoothstep(double e0, double e1, double x) {
    double t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}

static double fract(double x) {
    return x - std::floor(x);
}

// A colour ramp through evenly spaced stops, t from 0 to 1.
static Rgb ramp(const std::vector<Rgb> &stops, double t) {
    t = clamp01(t) * (stops.size() - 1);
    size_t i = std::min((size_t)t, stops.size() - 2);
    return mix(stops[i], stops[i + 1], smoothstep(0, 1, t - i));
}

static Rgb hex(unsigned v) {
    return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0};
}

// Integer hash to [0, 1): the pictures' only source of randomness, so stars and dither are the
// same on every run and every machine.
static double hash01(uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    uint32_t h = a * 0x8da6b343u ^ b * 0xd8163841u ^ c * 0xcb1ab31fu;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h / 4294967296.0;
}

struct Picture {
    int w, h;
    std::vector<Rgb> px;
};

struct Mask {
    int w, h;
    std::vector<double> a;
};

static Picture make_picture(int w, int h) {
    return Picture{w, h, std::vector<Rgb>(size_t(w) * h, Rgb{0, 0, 0})};
}

static Mask make_mask(int w, int h) {
    return Mask{w, h, std::vector<double>(size_t(w) * h, 0.0)};
}

// Fills the picture from a shading function of texture coordinates (0..1 across, 0..1 down),
// averaging ss x ss samples per texel so that edges come out smooth.
static void shade(Picture &p, int ss, const std::function<Rgb(double, double)> &f) {
    for (int y = 0; y < p.h; y++) {
        for (int x = 0; x < p.w; x++) {
            Rgb sum{0, 0, 0};
            for (int j = 0; j < ss; j++)
                for (int i = 0; i < ss; i++)
                    sum = sum + f((x + (i + 0.5) / ss) / p.w, (y + (j + 0.5) / ss) / p.h);
            p.px[size_t(y) * p.w + x] = sum * (1.0 / (ss * ss));
        }
    }
}

// Box blur along one axis, as a running sum; three passes make it close to a Gaussian. `wrap`
// for tiling pictures, otherwise outside counts as empty.
static void blur_axis(Mask &m, int r, bool horizontal, bool wrap) {
    int n = horizontal ? m.w : m.h;
    int lines = horizontal ? m.h : m.w;
    size_t stride = horizontal ? 1 : m.w;
    std::vector<double> line(n);
    for (int l = 0; l < lines; l++) {
        double *base = &m.a[horizontal ? size_t(l) * m.w : size_t(l)];
        for (int i = 0; i < n; i++)
            line[i] = base[i * stride];
        auto at = [&](int j) {
            if (wrap)
                return line[((j % n) + n) % n];
            return j >= 0 && j < n ? line[j] : 0.0;
        };
        double s = 0;
        for (int k = -r; k <= r; k++)
            s += at(k);
        for (int i = 0; i < n; i++) {
            base[i * stride] = s / (2 * r + 1);
            s += at(i + r + 1) - at(i - r);
        }
    }
}

static Mask blurred(const Mask &m, int rx, int ry, bool wrap = false) {
    Mask b = m;
    for (int pass = 0; pass < 3; pass++) {
        if (rx > 0)
            blur_axis(b, rx, true, wrap);
        if (ry > 0)
            blur_axis(b, ry, false, wrap);
    }
    return b;
}

// Covers the picture with `colour` where the mask is set.
static void paint(Picture &p, const Mask &m, const std::function<Rgb(int, int)> &colour,
                  double opacity = 1) {
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) {
            double a = clamp01(m.a[size_t(y) * m.w + x] * opacity);
            if (a > 0) {
                Rgb &d = p.px[size_t(y) * p.w + x];
                d = mix(d, colour(x, y), a);
            }
        }
}

// Light added on top, for glows.
static void glow(Picture &p, const Mask &m, Rgb colour, double strength) {
    for (size_t i = 0; i < p.px.size(); i++)
        p.px[i] = p.px[i] + colour * (m.a[i] * strength);
}

// ---- Text ----------------------------------------------------------------------------------

static FT_Library ft;

static FT_Face open_face(const char *path) {
    FT_Face face;
    if (FT_New_Face(ft, path, 0, &face)) {
        fprintf(stderr, "make_pictures: cannot open font %s\n", path);
        exit(1);
    }
    return face;
}

static std::vector<uint32_t> utf8_codepoints(const std::string &s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        int n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : c & (0x7f >> n);
        for (int k = 1; k < n; k++)
            cp = (cp << 6) | (s[i + k] & 0x3f);
        out.push_back(cp);
        i += n;
    }
    return out;
}

struct TextStyle {
    FT_Face face;
    double size;     // em height in texels
    double squeeze;  // horizontal scale: a texel's width on screen over its height
    double tracking; // extra advance after each glyph, in texels
};

// Sets `text` with its baseline starting at (x, y), into `m` when given, and returns the advance.
// Glyphs are unhinted and placed at fractional positions: the sizes here are large and the
// pictures are scaled on screen anyway.
static double set_text(Mask *m, const TextStyle &st, const std::string &text, double x, double y) {
    FT_Set_Char_Size(st.face, 0, (FT_F26Dot6)std::lround(st.size * 64), 72, 72);
    double pen = 0;
    FT_UInt previous = 0;
    for (uint32_t cp : utf8_codepoints(text)) {
        FT_UInt index = FT_Get_Char_Index(st.face, cp);
        if (index == 0) {
            fprintf(stderr, "make_pictures: the font has no glyph U+%04X\n", cp);
            exit(1);
        }
        if (previous && FT_HAS_KERNING(st.face)) {
            FT_Vector k;
            FT_Get_Kerning(st.face, previous, index, FT_KERNING_UNFITTED, &k);
            pen += k.x / 64.0 * st.squeeze;
        }
        previous = index;
        double gx = x + pen;
        FT_Matrix matrix = {(FT_Fixed)std::lround(st.squeeze * 65536), 0, 0, 0x10000};
        FT_Vector delta = {(FT_Pos)std::lround(fract(gx) * 64),
                           (FT_Pos)std::lround(-fract(y) * 64)};
        FT_Set_Transform(st.face, &matrix, &delta);
        FT_Load_Glyph(st.face, index, FT_LOAD_NO_HINTING | FT_LOAD_RENDER);
        FT_GlyphSlot g = st.face->glyph;
        if (m) {
            int ox = (int)std::floor(gx) + g->bitmap_left;
            int oy = (int)std::floor(y) - g->bitmap_top;
            for (unsigned r = 0; r < g->bitmap.rows; r++)
                for (unsigned c = 0; c < g->bitmap.width; c++) {
                    int px = ox + (int)c, py = oy + (int)r;
                    if (px < 0 || py < 0 || px >= m->w || py >= m->h)
                        continue;
                    double v = g->bitmap.buffer[r * g->bitmap.pitch + c] / 255.0;
                    double &d = m->a[size_t(py) * m->w + px];
                    d = 1 - (1 - d) * (1 - v);
                }
        }
        pen += g->advance.x / 64.0 + st.tracking;
    }
    FT_Set_Transform(st.face, nullptr, nullptr);
    return pen - st.tracking;
}

static double text_width(const TextStyle &st, const std::string &text) {
    return set_text(nullptr, st, text, 0, 0);
}

// Height of a capital above the baseline, in texels, for placing lines by their visible letters.
static double cap_height(const TextStyle &st) {
    FT_Set_Char_Size(st.face, 0, (FT_F26Dot6)std::lround(st.size * 64), 72, 72);
    FT_Load_Char(st.face, 'H', FT_LOAD_NO_HINTING);
    return st.face->glyph->metrics.height / 64.0;
}

// A text mask with its letters' vertical extent, for gradients that follow the letters.
struct Lettering {
    Mask mask;
    double top, baseline;
};

static Lettering letter(int w, int h, const TextStyle &st, const std::string &text, double x,
                        double baseline) {
    Lettering l{make_mask(w, h), baseline - cap_height(st), baseline};
    set_text(&l.mask, st, text, x, baseline);
    return l;
}

// ---- Output --------------------------------------------------------------------------------

// Rounds to bytes with a tiny fixed dither, which keeps the long gradients free of bands.
static std::vector<unsigned char> to_bytes(const Picture &p) {
    std::vector<unsigned char> out(size_t(p.w) * p.h * 3);
    for (int y = 0; y < p.h; y++)
        for (int x = 0; x < p.w; x++) {
            const Rgb &c = p.px[size_t(y) * p.w + x];
            double ch[3] = {c.r, c.g, c.b};
            for (int k = 0; k < 3; k++) {
                double d = hash01(x, y, k + 1) - hash01(x, y, k + 11);
                double v = std::floor(clamp01(ch[k]) * 255 + 0.5 + d * 0.5);
                out[(size_t(y) * p.w + x) * 3 + k] = (unsigned char)std::clamp(v, 0.0, 255.0);
            }
        }
    return out;
}

// The generator stops at the first picture it cannot write.
static void write_picture(const std::string &path, int w, int h, int channels,
                          const std::vector<unsigned char> &bytes) {
    if (!write_png(path, w, h, channels, bytes.data())) {
        fprintf(stderr, "make_pictures: cannot write %s\n", path.c_str());
        exit(1);
    }
}

static void write_rgb(const std::string &path, const Picture &p) {
    write_picture(path, p.w, p.h, 3, to_bytes(p));
}

// ---- The shared world: a sunset over a neon floor ------------------------------------------

static const Rgb night = hex(0x07031a);
static const Rgb neon_pink = hex(0xff3dbb);
static const Rgb neon_cyan = hex(0x3ee8ff);
static const Rgb gold = hex(0xffd75e);

// Mountain ridge height above the horizon at display position u, 0..1 scale; lower near `clear`
// so the sun stays in view.
static double ridge(double u, double clear, double seed) {
    double h = 0;
    double amp = 0.55, freq = 3.0;
    for (int k = 0; k < 5; k++) {
        double ph = hash01(k, (uint32_t)(seed * 1000)) * 6.2831853;
        h += amp * (1 - std::fabs(std::sin(u * freq + ph)));
        amp *= 0.5;
        freq *= 2.1;
    }
    return h * (0.25 + 0.75 * smoothstep(0.12, 0.65, std::fabs(u - clear)));
}

// Stars: one candidate per cell of a fine lattice, a few of them lit.
static double stars(double u, double v, double cell, double density) {
    double cx = std::floor(u / cell), cy = std::floor(v / cell);
    double sum = 0;
    for (int dy = -1; dy <= 1; dy++)
        for (int dx = -1; dx <= 1; dx++) {
            uint32_t ix = (uint32_t)(int)(cx + dx) + 4096, iy = (uint32_t)(int)(cy + dy) + 4096;
            if (hash01(ix, iy, 7) > density)
                continue;
            double sx = (cx + dx + hash01(ix, iy, 8)) * cell;
            double sy = (cy + dy + hash01(ix, iy, 9)) * cell;
            double bright = 0.35 + 0.65 * hash01(ix, iy, 10);
            double d2 = ((u - sx) * (u - sx) + (v - sy) * (v - sy)) / (cell * cell);
            sum += bright * std::exp(-d2 * 60);
        }
    return sum;
}

struct Sunset {
    double aspect;  // display width over height
    double horizon; // v of the horizon
    double sun_u, sun_v, sun_r;
    double floor_height; // eye height over the floor, in screen units
    double line_width;   // in v units
};

// One view of the world at display coordinates (u across, 0..aspect; v down, 0..1).
static Rgb sunset(const Sunset &s, double u, double v) {
    double dh = v - s.horizon;
    Rgb c;
    if (dh < 0) {
        double k = v / s.horizon;
        c = ramp({hex(0x0a0426), hex(0x1c0742), hex(0x4a0f6b), hex(0xb3246f), hex(0xff7a4a)},
                 std::pow(k, 1.6));
        c = c + Rgb{1, 1, 0.95} * (stars(u, v, 0.022, 0.22) * (1 - k) * (1 - k) * 0.9);
        // The sun: warm gradient, cut by bands that widen towards the horizon.
        double du = u - s.sun_u, dv = v - s.sun_v;
        double d = std::sqrt(du * du + dv * dv);
        double rel = (v - (s.sun_v - s.sun_r)) / (2 * s.sun_r);
        double in = smoothstep(s.sun_r, s.sun_r - 0.004, d);
        if (rel > 0.5) {
            double band = (rel - 0.5) / 0.5;                 // 0..1 over the lower half
            double phase = fract(std::pow(band, 0.8) * 5.0); // five bands
            double gap = 0.08 + 0.45 * band;
            in *= smoothstep(gap - 0.03, gap + 0.03, phase);
        }
        Rgb sun = ramp({hex(0xffdf5a), hex(0xffa83a), hex(0xff5a3a), hex(0xff2f7a)}, rel);
        double halo = std::exp(-std::max(0.0, d - s.sun_r) / 0.06) * 0.45;
        c = c + hex(0xff5a8a) * halo;
        c = mix(c, sun, in);
        // Two ridges of mountains in front of the sky and the sun.
        double far = ridge(u, s.sun_u, 1) * 0.11;
        double near = ridge(u + 7.3, s.sun_u, 2) * 0.075;
        double hf = -dh; // height above the horizon
        double edge_f = smoothstep(far + 0.002, far - 0.002, hf);
        c = mix(c, mix(hex(0x3a1257), hex(0x7a2a7a), clamp01(hf / 0.11)), edge_f);
        c = c + neon_pink * (std::exp(-std::fabs(hf - far) / 0.0025) * 0.35 * edge_f);
        double edge_n = smoothstep(near + 0.002, near - 0.002, hf);
        c = mix(c, mix(hex(0x12052a), hex(0x2a0b45), clamp01(hf / 0.075)), edge_n);
        c = c + neon_cyan * (std::exp(-std::fabs(hf - near) / 0.002) * 0.3 * edge_n);
    } else {
        // The floor: a neon grid in perspective, fading into a haze at the horizon.
        double z = s.floor_height / std::max(dh, 1e-6);
        double wx = (u - s.sun_u) * z;
        c = mix(hex(0x2a0838), hex(0x0b0320), smoothstep(0, 0.25, dh));
        double lw = s.line_width;
        // Lines a few eye heights apart, across and into the distance.
        double across = s.floor_height * 1.6, along = s.floor_height * 4;
        double dx = std::fabs(fract(wx / across + 0.5) - 0.5) * across / z; // on screen
        double k = std::max(0.0, std::round(z / along - 0.5));
        double dz = std::fabs(v - (s.horizon + s.floor_height / ((k + 0.5) * along)));
        double line = std::max(smoothstep(lw, lw * 0.4, dx), smoothstep(lw, lw * 0.4, dz));
        double near_fade = smoothstep(0.0, 0.07, dh);
        double glow_l = std::exp(-std::min(dx, dz) / (lw * 3)) * 0.35;
        c = c + neon_pink * ((line + glow_l) * near_fade);
        // The sun's reflection: a soft column of warm light on the floor.
        double ref =
            std::exp(-std::pow((u - s.sun_u) / (s.sun_r * 0.8), 2)) * std::exp(-dh / 0.12) * 0.35;
        c = c + hex(0xff7a5a) * ref;
        c = c + hex(0xff8a6a) * (std::exp(-dh / 0.012) * 0.5);
    }
    return c;
}

// ---- The pictures --------------------------------------------------------------------------

// The two faces the text is set in.
struct Faces {
    FT_Face bold, regular;
};

// Slot 0's overlay lies in front of the near plane and is never seen: a small grey face.
static void make_lol(const std::string &path, const Faces &) {
    const int n = 16;
    std::vector<unsigned char> g(n * n);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            double u = (x + 0.5) / n * 2 - 1, v = (y + 0.5) / n * 2 - 1;
            double r = std::sqrt(u * u + v * v);
            double face = smoothstep(0.95, 0.85, r);
            double eyes = std::min(std::hypot(u - 0.35, v + 0.3), std::hypot(u + 0.35, v + 0.3));
            double mouth = std::fabs(std::hypot(u, v + 0.1) - 0.5) < 0.1 && v > 0.15;
            double val = face * (0.85 - 0.7 * (eyes < 0.15) - 0.7 * mouth);
            g[y * n + x] = (unsigned char)std::lround(clamp01(val) * 255);
        }
    write_picture(path, n, n, 1, g);
}

// The picture of sections 2 and 3: seen whole at 3.2 x 2 on screen (so drawn for a 1.6 aspect),
// squared by its blending and strobed by the flashing background; sampled along sine bands in
// section 2. 512 x 256 is magnified slightly at 640 x 480.
static void make_back(const std::string &path, const Faces &) {
    Picture p = make_picture(512, 256);
    Sunset s{1.6, 0.64, 0.8, 0.42, 0.27, 0.06, 0.004};
    shade(p, 4, [&](double x, double y) { return sunset(s, x * s.aspect, y); });
    write_rgb(path, p);
}

// The grid texture: fades in under a strong warp in section 1 and, in section 3, multiplies the
// picture behind it (dark gaps turn black, light tiles let it through, tinted). So: light glassy
// tiles on dark gaps. It repeats on the grid, so everything here is periodic in the tile.
static void make_test(const std::string &path, const Faces &) {
    const int n = 256;
    const int cells = 8;
    Picture p = make_picture(n, n);
    std::vector<Rgb> hues = {hex(0x8ff3ff), hex(0xff9ee0), hex(0xffe38a), hex(0xb9a8ff)};
    shade(p, 4, [&](double x, double y) {
        double cx = x * cells, cy = y * cells;
        int i = (int)std::floor(cx), j = (int)std::floor(cy);
        double fx = cx - i - 0.5, fy = cy - j - 0.5; // -0.5..0.5 inside the cell
        // Rounded square: distance from the inner rectangle.
        double half = 0.5 - 0.07, radius = 0.18;
        double qx = std::max(std::fabs(fx) - (half - radius), 0.0);
        double qy = std::max(std::fabs(fy) - (half - radius), 0.0);
        double d = std::sqrt(qx * qx + qy * qy) - radius; // < 0 inside
        double in = smoothstep(0.02, -0.02, d);
        Rgb tile = hues[(i + j) % 4];
        Rgb next = hues[(i + j + 1) % 4];
        tile = mix(tile, next, 0.5 + 0.5 * (fx - fy) * 0.5);
        // Glass: lighter towards the top-left edge, a soft centre, a thin bright rim.
        double bevel = clamp01(0.5 - (fx + fy) * 0.6);
        Rgb c = tile * (0.78 + 0.22 * bevel);
        double centre = std::exp(-(fx * fx + fy * fy) * 9);
        c = c + Rgb{1, 1, 1} * (centre * 0.12);
        double rim = std::exp(-std::fabs(d + 0.03) / 0.012);
        c = c + Rgb{1, 1, 1} * (rim * 0.18);
        Rgb gap = mix(hex(0x0b0424), hex(0x24104a), std::exp(-std::fabs(d) / 0.02) * 0.6);
        return mix(gap, c, in);
    });
    write_rgb(path, p);
}

// Chrome lettering: a bright top, a hard horizon line through the middle and a warm bottom.
static Rgb chrome(double k) {
    if (k < 0.52)
        return ramp({hex(0xf4fbff), hex(0x9fd8ff), hex(0x3d6dd8), hex(0x1a1a66)}, k / 0.52);
    return ramp({hex(0xffe6a8), hex(0xffa04a), hex(0xff3d7a), hex(0xc7137a)}, (k - 0.52) / 0.48);
}

// Title lettering on an opaque picture: a glow around the letters, a dark outline that
// separates them from it, and the chrome fill.
static void title_lettering(Picture &p, const Lettering &l, int outline, int glow_r,
                            Rgb glow_colour, double glow_strength) {
    Mask halo = blurred(l.mask, glow_r, glow_r);
    glow(p, halo, glow_colour, glow_strength);
    Mask edge = blurred(l.mask, outline, outline);
    for (double &a : edge.a)
        a = clamp01(a * 4);
    paint(p, edge, [&](int, int) { return hex(0x0d0222); });
    paint(p, l.mask, [&](int, int y) { return chrome((y - l.top) / (l.baseline - l.top)); });
}

// Lettering for the banner, which can only lighten what lies under it: black shows the grid
// unchanged, a value b shows b*b + grid*(1 - b). So the letters are near white, tinted, and what
// sets them apart is a coloured halo of middle values, which tints dark grids and dims light ones.
static void banner_lettering(Picture &p, const Lettering &l, int halo_r, Rgb halo,
                             const std::function<Rgb(double)> &fill) {
    Mask soft = blurred(l.mask, halo_r, halo_r);
    Mask wide = blurred(l.mask, halo_r * 3, halo_r * 3);
    for (size_t i = 0; i < soft.a.size(); i++)
        soft.a[i] = clamp01(soft.a[i] * 2.2) * 0.7 + clamp01(wide.a[i] * 2.5) * 0.3;
    paint(p, soft, [&](int, int) { return halo; });
    paint(p, l.mask, [&](int, int y) { return fill((y - l.top) / (l.baseline - l.top)); });
}

// The banner of section 2: 20 x 4 units on screen, passing right to left at 2 units a second,
// of which the screen shows 3.9 units at a time and, vertically, only texture rows 0.236 to
// 0.964. Its first texel column enters at 16.5 s; at 28 s its last 5 % are still on the left.
static void make_scroll(const std::string &path, const Faces &faces) {
    FT_Face bold = faces.bold;
    const int w = 2048, h = 512;
    // A texel is 20/2048 units wide and 4/512 tall: letters are set 0.8 as wide to look right.
    const double squeeze = (4.0 / h) / (20.0 / w);
    Picture p = make_picture(w, h);

    // The visible band, by the banner's place on screen: its centre at y 0.4, 4 units in front.
    const double half_view = 4 * std::tan(20 * M_PI / 180);
    const double top = (2 - (half_view - 0.4)) / 4 * h, bottom = (2 + half_view + 0.4) / 4 * h;
    const double margin = 70;

    TextStyle big{bold, 190, squeeze, 5};
    double base = top + 36 + cap_height(big);
    Lettering t = letter(w, h, big, "PLOVIKA", margin, base);
    double title_w = text_width(big, "PLOVIKA");
    banner_lettering(p, t, 9, hex(0x8a1a78), [](double k) {
        if (k < 0.5)
            return ramp({hex(0xffffff), hex(0xd6f1ff), hex(0xa9dcff)}, k / 0.5);
        return ramp({hex(0xffe9c2), hex(0xffc7a1), hex(0xffa8cf)}, (k - 0.5) / 0.5);
    });

    // Beside the title, the tagline in two lines, big enough to read in passing.
    TextStyle mid{bold, 72, squeeze, 3};
    double mx = margin + title_w + 110;
    double mid_cap = cap_height(mid);
    double row1 = base - cap_height(big) + mid_cap;
    double row2 = base;
    for (auto [text, y] : {std::pair<const char *, double>{"a realtime demo", row1},
                           std::pair<const char *, double>{"for X11 & OpenGL", row2}}) {
        Lettering m = letter(w, h, mid, text, mx, y);
        banner_lettering(p, m, 6, hex(0x9a4a10), [](double k) {
            return ramp({hex(0xffffff), hex(0xfff1c0), hex(0xffd890)}, k);
        });
    }

    // The rest of the upper band, seen in the last seconds before the drop: a scatter of sparkles.
    double tag_end =
        mx + std::max(text_width(mid, "a realtime demo"), text_width(mid, "for X11 & OpenGL"));
    struct Sparkle {
        double x, y, size; // x from the tagline's end to the banner's, y in the title's rows
        unsigned colour;
    } const sparkles[] = {{0.30, 0.55, 150, 0xfff1c0},
                          {0.62, 0.25, 80, 0xd6f1ff},
                          {0.80, 0.80, 110, 0xffd0f0},
                          {0.50, 0.95, 60, 0xd6f1ff},
                          {0.95, 0.35, 55, 0xfff1c0}};
    double band_top = base - cap_height(big), band_bottom = base;
    for (const Sparkle &k : sparkles) {
        TextStyle st{bold, k.size, squeeze, 0};
        double x = tag_end + 60 + k.x * (w - margin - tag_end - 60) - text_width(st, "\u2726") / 2;
        double y = band_top + k.y * (band_bottom - band_top) + cap_height(st) / 2;
        Lettering sp = letter(w, h, st, "\u2726", x, y);
        banner_lettering(p, sp, 7, hex(0x8a1a78), [&](double) { return hex(k.colour); });
    }

    // Under it all, the credits line across the whole banner, sized to fill it.
    std::string credits = "pictures, music and code all made by code   \u2726   greetings to "
                          "everyone still coding demos   \u2726";
    TextStyle small{bold, 50, squeeze, 2};
    small.size *= std::min(1.0, (w - 2 * margin) / text_width(small, credits));
    double line_base = bottom - 30;
    Lettering c = letter(w, h, small, credits, margin, line_base);
    banner_lettering(p, c, 4, hex(0x0f6a80), [](double) { return hex(0xf2fdff); });

    // A thin rule between the big lines and the credits, fading at the ends.
    double rule_y = (base + 22 + line_base - cap_height(small)) / 2;
    Mask rule = make_mask(w, h);
    for (int x = 0; x < w; x++)
        for (int y = 0; y < h; y++) {
            double d = std::fabs(y + 0.5 - rule_y);
            double along = smoothstep(0, 160, x) * smoothstep(w, w - 160, x);
            rule.a[size_t(y) * w + x] = smoothstep(2.5, 1.0, d) * along;
        }
    Mask rule_halo = blurred(rule, 4, 4);
    for (double &a : rule_halo.a)
        a = clamp01(a * 3);
    paint(p, rule_halo, [](int, int) { return hex(0x8a1a78); });
    paint(p, rule, [](int, int) { return hex(0xffe0f6); });
    write_rgb(path, p);
}

// The closing card from 60 s on: a 2 x 2 quad of which 640 x 480 shows the middle 97 % x 73 %,
// square on screen. From 64 s the small banner covers the middle (texture 0.24..0.76 across,
// 0.43..0.57 down), so that strip carries only light that frames it.
static void make_lolsex(const std::string &path, const Faces &faces) {
    FT_Face bold = faces.bold, regular = faces.regular;
    const int n = 512;
    Picture p = make_picture(n, n);
    Sunset s{1.0, 0.72, 0.5, 0.80, 0.17, 0.035, 0.0028};
    shade(p, 4, [&](double x, double y) {
        Rgb c = sunset(s, x, y);
        // Let the top of the sky sink into night so the title stands out.
        return mix(c, night, smoothstep(0.55, 0.15, y) * 0.55);
    });

    TextStyle big{bold, 100, 1.0, 2};
    big.size *= 0.8 * n / text_width(big, "PLOVIKA");
    double w = text_width(big, "PLOVIKA");
    double base = 0.335 * n;
    Lettering t = letter(n, n, big, "PLOVIKA", (n - w) / 2, base);
    title_lettering(p, t, 3, 9, neon_pink, 1.4);

    TextStyle tag{regular, 21, 1.0, 0.6};
    std::string tagline = "pictures, music and code: all made by code";
    double tw = text_width(tag, tagline);
    Lettering tl = letter(n, n, tag, tagline, (n - tw) / 2, 0.397 * n);
    glow(p, blurred(tl.mask, 3, 3), neon_cyan, 0.6);
    paint(p, tl.mask, [&](int, int) { return hex(0xd8f8ff); });

    // A streak of light across the middle, where the last banner will sit.
    Mask streak = make_mask(n, n);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            double d = std::fabs((y + 0.5) / n - 0.5);
            double along = std::exp(-std::pow(((x + 0.5) / n - 0.5) / 0.32, 2));
            streak.a[size_t(y) * n + x] = std::exp(-d / 0.0035) * along;
        }
    glow(p, blurred(streak, 2, 1), hex(0xffb0e8), 1.0);
    glow(p, blurred(streak, 30, 6), neon_pink, 1.5);

    TextStyle thanks{bold, 34, 1.0, 1.2};
    std::string thx = "thanks for watching";
    double thw = text_width(thanks, thx);
    Lettering th = letter(n, n, thanks, thx, (n - thw) / 2, 0.655 * n);
    Mask shadow = blurred(th.mask, 3, 3);
    for (double &a : shadow.a)
        a = clamp01(a * 2.5);
    paint(
        p, shadow, [&](int, int) { return hex(0x1a0630); }, 0.75);
    glow(p, blurred(th.mask, 7, 7), neon_pink, 0.8);
    paint(p, th.mask, [&](int, int y) {
        return ramp({hex(0xffffff), hex(0xfff3d0), gold}, (y - th.top) / (th.baseline - th.top));
    });
    write_rgb(path, p);
}

// The last banner, from 64 s on, 1 x 0.25 units in front of the closing card (about 350 x 87
// pixels at 640 x 480), opaque. The demo holds its last picture until Escape, so it says so.
static void make_error(const std::string &path, const Faces &faces) {
    FT_Face bold = faces.bold, regular = faces.regular;
    const int w = 256, h = 64;
    Picture p = make_picture(w, h);
    shade(p, 4, [&](double x, double y) {
        Rgb c = mix(hex(0x1b0838), hex(0x07021a), y);
        // A neon frame two texels in from the edge.
        double dx = std::min(x, 1 - x) * w, dy = std::min(y, 1 - y) * h;
        double d = std::min(dx, dy);
        c = c + neon_pink * (smoothstep(3.2, 2.4, d) * smoothstep(1.2, 2.0, d));
        c = c + neon_pink * (std::exp(-std::fabs(d - 2.8) / 2.0) * 0.25);
        return c;
    });
    TextStyle icon{bold, 40, 1.0, 0};
    Lettering ic = letter(w, h, icon, "\u26a0", 14, 46);
    glow(p, blurred(ic.mask, 3, 3), hex(0xff9a2a), 0.8);
    paint(p, ic.mask, [&](int, int y) {
        return ramp({hex(0xffe66a), hex(0xffa02a)}, (y - 10) / 36.0);
    });

    TextStyle head{bold, 20, 1.0, 0.8};
    Lettering hd = letter(w, h, head, "END OF DEMO", 66, 30);
    glow(p, blurred(hd.mask, 3, 3), neon_pink, 0.7);
    paint(p, hd.mask, [&](int, int) { return hex(0xfff0fa); });

    TextStyle sub{regular, 14, 1.0, 0.4};
    Lettering sb = letter(w, h, sub, "press Esc to leave", 67, 50);
    paint(p, sb.mask, [&](int, int) { return hex(0x9ff0ff); });
    write_rgb(path, p);
}

// Each picture of the demo's table (src/picture_table.h) and how it is drawn into the file at
// `path`.
struct Drawing {
    const char *path;
    void (*draw)(const std::string &path, const Faces &faces);
};
static constexpr Drawing drawings[] = {
    {"pictures/lol.png", make_lol},       {"pictures/back.png", make_back},
    {"pictures/test.png", make_test},     {"pictures/scroll.png", make_scroll},
    {"pictures/lolsex.png", make_lolsex}, {"pictures/error.png", make_error},
};

static constexpr bool same_path(const char *a, const char *b) {
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// Whether every picture of the table has its drawing here, and every drawing its picture.
static constexpr bool drawings_match_the_table() {
    for (const PictureAsset &p : pictures) {
        int found = 0;
        for (const Drawing &d : drawings)
            found += same_path(p.path, d.path);
        if (found != 1)
            return false;
    }
    return sizeof drawings / sizeof drawings[0] == picture_count;
}
static_assert(drawings_match_the_table(),
              "each picture of src/picture_table.h needs one drawing here, and each drawing a row "
              "there");

// A picture's name on the command line: its file's name without ".png" (pictures/back.png: back).
static std::string picture_name(const char *path) {
    std::string name = path;
    name = name.substr(name.rfind('/') + 1);
    return name.substr(0, name.size() - 4);
}

// Draws the pictures named after the fonts (lol, back, ...: the table's file names without
// ".png"), or all of them: the build draws each with a command of its own, side by side.
int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: make_pictures <out-dir> <bold.ttf> <regular.ttf> [name...]\n");
        return 2;
    }
    std::string dir = std::string(argv[1]) + "/pictures";
    mkdir(argv[1], 0755);
    mkdir(dir.c_str(), 0755);
    if (FT_Init_FreeType(&ft)) {
        fprintf(stderr, "make_pictures: FreeType did not start\n");
        return 1;
    }
    Faces faces{open_face(argv[2]), open_face(argv[3])};
    for (int i = 4; i < argc; i++) {
        bool known = false;
        for (const Drawing &d : drawings)
            known = known || picture_name(d.path) == argv[i];
        if (!known) {
            fprintf(stderr, "make_pictures: no picture named %s\n", argv[i]);
            return 2;
        }
    }
    for (const Drawing &d : drawings) {
        bool wanted = argc == 4;
        for (int i = 4; i < argc; i++)
            wanted = wanted || picture_name(d.path) == argv[i];
        if (wanted)
            d.draw(std::string(argv[1]) + "/" + d.path, faces);
    }
    FT_Done_Face(faces.bold);
    FT_Done_Face(faces.regular);
    FT_Done_FreeType(ft);
    return 0;
}
