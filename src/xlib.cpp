// Display window (in progress).
#include "xlib.h"

WindowState GLWin;
XEvent event;
int createGLWindow(const char *, int, int, int) {
    return 0;
}
void killGLWindow() {}
void resizeGLScene(unsigned int, unsigned int) {}
void glMainLoop(const char *, int, int) {}
void requestExit() {}
