// SPDX-License-Identifier: MIT
// The capture's pixel conversion: GL's RGBA rows, bottom first, as top-first RGB or BT.709 YUV
// 4:2:0; sixteen pixels at a time with SSE2 on x86-64, one at a time elsewhere and at a row's end.
#include "capture_convert.h"

#include <cstddef>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// BT.709 in video range, in 16.16 fixed point: Y from 16 to 235, Cb and Cr from 16 to 240.
// Kr = 0.2126, Kb = 0.0722; each row is (coefficient of R, G, B) × 65536 × (219 or 224) / 255.
static const int yr = 11966, yg = 40254, yb = 4064;
static const int ur = -6596, ug = -22189, ub = 28784;
static const int vr = 28784, vg = -26145, vb = -2639;
static const int luma_bias = (16 << 16) + (1 << 15);
// Chroma is taken from sums of four pixels: the mean's weights carry a quarter, so the shift is
// two more.
static const int chroma_bias = (128 << 18) + (1 << 17);

static inline unsigned char luma(int r, int g, int b) {
    return (unsigned char)((yr * r + yg * g + yb * b + luma_bias) >> 16);
}

// One row's pixels from `from` on.
static void rgb_row_scalar(const unsigned char *s, unsigned char *d, int from, int width) {
    s += size_t(from) * 4;
    d += size_t(from) * 3;
    for (int x = from; x < width; x++, s += 4, d += 3) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
    }
}

// Two rows of the picture (top above bottom) from pixel `from` on: their luma, and the chroma of
// each 2x2 block.
static void yuv_rows_scalar(const unsigned char *top, const unsigned char *bottom,
                            unsigned char *y0, unsigned char *y1, unsigned char *u,
                            unsigned char *v, int from, int width) {
    for (int x = from; x < width; x += 2) {
        const unsigned char *a = top + x * 4, *b = bottom + x * 4;
        y0[x] = luma(a[0], a[1], a[2]);
        y0[x + 1] = luma(a[4], a[5], a[6]);
        y1[x] = luma(b[0], b[1], b[2]);
        y1[x + 1] = luma(b[4], b[5], b[6]);
        int r = a[0] + a[4] + b[0] + b[4], g = a[1] + a[5] + b[1] + b[5];
        int bl = a[2] + a[6] + b[2] + b[6];
        u[x / 2] = (unsigned char)((ur * r + ug * g + ub * bl + chroma_bias) >> 18);
        v[x / 2] = (unsigned char)((vr * r + vg * g + vb * bl + chroma_bias) >> 18);
    }
}

#ifdef __SSE2__

static inline __m128i load(const unsigned char *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

static inline void store(unsigned char *p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Four RGBA pixels as the twelve bytes of their RGB at the bottom of the register.
static inline __m128i rgb_of_four(__m128i p) {
    // In each half, the second pixel's colour moves down one byte, over the first one's alpha;
    const __m128i first = _mm_set1_epi64x(0x0000000000ffffff);
    const __m128i second = _mm_set1_epi64x(0x0000ffffff000000);
    __m128i pairs =
        _mm_or_si128(_mm_and_si128(p, first), _mm_and_si128(_mm_srli_epi64(p, 8), second));
    // then the upper half's six bytes move down two, next to the lower half's.
    const __m128i low = _mm_set_epi32(0, 0, 0x0000ffff, -1);
    const __m128i high = _mm_set_epi32(0, -1, int(0xffff0000u), 0);
    return _mm_or_si128(_mm_and_si128(pairs, low), _mm_and_si128(_mm_srli_si128(pairs, 2), high));
}

// The pixels of one row in blocks of sixteen; returns how many it did.
static int rgb_row_vector(const unsigned char *s, unsigned char *d, int width) {
    int x = 0;
    for (; x + 16 <= width; x += 16, s += 64, d += 48) {
        __m128i a = rgb_of_four(load(s)), b = rgb_of_four(load(s + 16));
        __m128i c = rgb_of_four(load(s + 32)), e = rgb_of_four(load(s + 48));
        store(d, _mm_or_si128(a, _mm_slli_si128(b, 12)));
        store(d + 16, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
        store(d + 32, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(e, 4)));
    }
    return x;
}

// Products summed in pairs of 32-bit lanes, two pairs in each of a and b, as the four sums.
static inline __m128i add_pairs(__m128i a, __m128i b) {
    __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}

// The luma of four pixels, two in each of lo and hi as 16-bit R, G, B, A, as 32-bit lanes. The
// weight of green does not fit 16 bits, but half of it does: green is doubled instead (at most
// 510).
static inline __m128i luma_of_four(__m128i lo, __m128i hi) {
    const __m128i doubled_green = _mm_set_epi16(0, 1, 2, 1, 0, 1, 2, 1);
    const __m128i weights = _mm_set_epi16(0, yb, yg / 2, yr, 0, yb, yg / 2, yr);
    __m128i a = _mm_madd_epi16(_mm_mullo_epi16(lo, doubled_green), weights);
    __m128i b = _mm_madd_epi16(_mm_mullo_epi16(hi, doubled_green), weights);
    return _mm_srai_epi32(_mm_add_epi32(add_pairs(a, b), _mm_set1_epi32(luma_bias)), 16);
}

// Four pixels of the top row and the four below them: the luma of each row, and in `sums` the
// two 2x2 blocks' sums of R, G, B and A as 16-bit lanes (at most 1020).
static inline void four_columns(const unsigned char *top, const unsigned char *bottom,
                                __m128i &top_luma, __m128i &bottom_luma, __m128i &sums) {
    const __m128i zero = _mm_setzero_si128();
    __m128i t = load(top), b = load(bottom);
    __m128i t01 = _mm_unpacklo_epi8(t, zero), t23 = _mm_unpackhi_epi8(t, zero);
    __m128i b01 = _mm_unpacklo_epi8(b, zero), b23 = _mm_unpackhi_epi8(b, zero);
    top_luma = luma_of_four(t01, t23);
    bottom_luma = luma_of_four(b01, b23);
    __m128i columns01 = _mm_add_epi16(t01, b01), columns23 = _mm_add_epi16(t23, b23);
    sums = _mm_add_epi16(_mm_unpacklo_epi64(columns01, columns23),
                         _mm_unpackhi_epi64(columns01, columns23));
}

// Eight 32-bit lanes of luma, in a to d, as sixteen bytes.
static inline __m128i bytes_of(__m128i a, __m128i b, __m128i c, __m128i d) {
    return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}

// The chroma of the eight blocks whose sums are in s0 to s3, with `weights` that of R, G, B and
// zero for A, twice over; as eight bytes at the bottom.
static inline __m128i chroma_of_eight(__m128i s0, __m128i s1, __m128i s2, __m128i s3,
                                      __m128i weights) {
    const __m128i bias = _mm_set1_epi32(chroma_bias);
    __m128i a = add_pairs(_mm_madd_epi16(s0, weights), _mm_madd_epi16(s1, weights));
    __m128i b = add_pairs(_mm_madd_epi16(s2, weights), _mm_madd_epi16(s3, weights));
    a = _mm_srai_epi32(_mm_add_epi32(a, bias), 18);
    b = _mm_srai_epi32(_mm_add_epi32(b, bias), 18);
    __m128i words = _mm_packs_epi32(a, b);
    return _mm_packus_epi16(words, words);
}

// Two rows in blocks of sixteen pixels; returns how many it did.
static int yuv_rows_vector(const unsigned char *top, const unsigned char *bottom, unsigned char *y0,
                           unsigned char *y1, unsigned char *u, unsigned char *v, int width) {
    const __m128i u_weights = _mm_set_epi16(0, ub, ug, ur, 0, ub, ug, ur);
    const __m128i v_weights = _mm_set_epi16(0, vb, vg, vr, 0, vb, vg, vr);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i t0, t1, t2, t3, b0, b1, b2, b3, s0, s1, s2, s3;
        const unsigned char *a = top + size_t(x) * 4, *b = bottom + size_t(x) * 4;
        four_columns(a, b, t0, b0, s0);
        four_columns(a + 16, b + 16, t1, b1, s1);
        four_columns(a + 32, b + 32, t2, b2, s2);
        four_columns(a + 48, b + 48, t3, b3, s3);
        store(y0 + x, bytes_of(t0, t1, t2, t3));
        store(y1 + x, bytes_of(b0, b1, b2, b3));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(u + x / 2),
                         chroma_of_eight(s0, s1, s2, s3, u_weights));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(v + x / 2),
                         chroma_of_eight(s0, s1, s2, s3, v_weights));
    }
    return x;
}

#else

static int rgb_row_vector(const unsigned char *, unsigned char *, int) {
    return 0;
}

static int yuv_rows_vector(const unsigned char *, const unsigned char *, unsigned char *,
                           unsigned char *, unsigned char *, unsigned char *, int) {
    return 0;
}

#endif

static void to_rgb(const unsigned char *rgba, int width, int height, unsigned char *rgb,
                   bool vector) {
    for (int y = 0; y < height; y++) {
        const unsigned char *s = rgba + size_t(height - 1 - y) * width * 4;
        unsigned char *d = rgb + size_t(y) * width * 3;
        int done = vector ? rgb_row_vector(s, d, width) : 0;
        rgb_row_scalar(s, d, done, width);
    }
}

static void to_yuv420(const unsigned char *rgba, int width, int height, unsigned char *yuv,
                      bool vector) {
    unsigned char *py = yuv, *pu = yuv + size_t(width) * height;
    unsigned char *pv = pu + size_t(width / 2) * (height / 2);
    size_t stride = size_t(width) * 4;
    for (int y = 0; y < height; y += 2) {
        // Two rows of the picture from the top: GL's rows come bottom first.
        const unsigned char *top = rgba + size_t(height - 1 - y) * stride;
        const unsigned char *bottom = top - stride;
        unsigned char *y0 = py + size_t(y) * width, *y1 = y0 + width;
        unsigned char *u = pu + size_t(y / 2) * (width / 2), *v = pv + size_t(y / 2) * (width / 2);
        int done = vector ? yuv_rows_vector(top, bottom, y0, y1, u, v, width) : 0;
        yuv_rows_scalar(top, bottom, y0, y1, u, v, done, width);
    }
}

void frame_to_rgb(const unsigned char *rgba, int width, int height, unsigned char *rgb) {
    to_rgb(rgba, width, height, rgb, true);
}

void frame_to_yuv420(const unsigned char *rgba, int width, int height, unsigned char *yuv) {
    to_yuv420(rgba, width, height, yuv, true);
}

void frame_to_rgb_scalar(const unsigned char *rgba, int width, int height, unsigned char *rgb) {
    to_rgb(rgba, width, height, rgb, false);
}

void frame_to_yuv420_scalar(const unsigned char *rgba, int width, int height, unsigned char *yuv) {
    to_yuv420(rgba, width, height, yuv, false);
}
