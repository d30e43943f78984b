// SPDX-License-Identifier: MIT
#include "feedback.h"

#include <GL/gl.h>

Feedback record_feedback(const std::function<void()> &draw) {
    // Static so that these 4 MB are allocated once and reused; vertices are copied out, so a later
    // call leaves an earlier result alone.
    static std::vector<GLfloat> buf(1 << 20);
    glFeedbackBuffer(GLsizei(buf.size()), GL_3D_COLOR_TEXTURE, buf.data());
    glRenderMode(GL_FEEDBACK);
    draw();
    // Leaving feedback mode returns the number of floats written, negative when they did not fit.
    int n = glRenderMode(GL_RENDER);
    Feedback f;
    f.overflowed = n < 0;
    if (n < 0)
        n = int(buf.size());
    // Position, RGBA colour and four texture coordinates: 11 floats, with q at v[10].
    const int per_vertex = 3 + 4 + 4;
    auto vertex = [&](int at) {
        const GLfloat *v = &buf[at];
        return FeedbackVertex{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7] / v[10], v[8] / v[10]};
    };
    for (int i = 0; i < n;) {
        int token = int(buf[i++]);
        int vertices = 0;
        switch (token) {
        case GL_POLYGON_TOKEN: {
            int count = i < n ? int(buf[i++]) : 0;
            FeedbackPolygon p;
            // The bound on i keeps vertex() within the recorded floats when an overflow cuts a
            // polygon short.
            for (int k = 0; k < count && i + per_vertex <= n; k++, i += per_vertex)
                p.push_back(vertex(i));
            f.polygons.push_back(p);
            continue;
        }
        case GL_PASS_THROUGH_TOKEN:
            // A pass-through marker carries a single value and no vertex.
            i++;
            break;
        case GL_POINT_TOKEN:
        case GL_BITMAP_TOKEN:
        case GL_DRAW_PIXEL_TOKEN:
        case GL_COPY_PIXEL_TOKEN:
            vertices = 1;
            break;
        case GL_LINE_TOKEN:
        case GL_LINE_RESET_TOKEN:
            vertices = 2;
            break;
        default:
            // Not a token: the rest cannot be told apart.
            f.other_tokens++;
            return f;
        }
        f.other_tokens++;
        i += vertices * per_vertex;
    }
    return f;
}
