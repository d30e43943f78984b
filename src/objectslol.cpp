// SPDX-License-Identifier: MIT
// Effects: the textured plane.
#include "objectslol.h"

#include <GL/gl.h>

// The square of edge 2 around the origin in z = 0, carrying the whole texture once.
void plane() {
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex3f(-1, -1, 0);
    glTexCoord2f(0, 1);
    glVertex3f(-1, 1, 0);
    glTexCoord2f(1, 1);
    glVertex3f(1, 1, 0);
    glTexCoord2f(1, 0);
    glVertex3f(1, -1, 0);
    glEnd();
}
