// SPDX-License-Identifier: MIT
// What a drawing sends down GL's pipeline, recorded in feedback mode (GL_3D_COLOR_TEXTURE):
// polygons in window coordinates, for the tests that check geometry, colours and texture
// coordinates without reading pixels.
#pragma once

#include <functional>
#include <vector>

struct FeedbackVertex {
    double x, y, z;    // window coordinates; z is the depth in 0..1
    double r, g, b, a; // the colour before texturing
    double s, t;       // texture coordinates, divided by q
};
using FeedbackPolygon = std::vector<FeedbackVertex>;

struct Feedback {
    std::vector<FeedbackPolygon> polygons;
    int other_tokens = 0;    // points, lines, bitmaps, pixel rectangles, pass-through markers
    bool overflowed = false; // the buffer was too small: what is here is a prefix
};

// Runs `draw` in feedback mode and decodes every token GL recorded.
Feedback record_feedback(const std::function<void()> &draw);
