// Display window: the X connection, the video mode, the GLX context, the window, the projection
// and the event loop.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/xf86vmode.h>
#include <GL/glx.h>

struct WindowState {
    Display *display;
    int screen;
    Window window;
    GLXContext context;
    XSetWindowAttributes attributes;
    int fullscreen;
    int doubleBuffer;
    XF86VidModeModeInfo desktopMode;
    int x;
    int y;
    unsigned int width;
    unsigned int height;
    unsigned int depth;
};

extern WindowState GLWin;
// The record every event of the loop is read into.
extern XEvent event;

// Returns 1 when the window is up with its context current; 0, after one line on standard error
// and with nothing left switched or grabbed, when the display, a visual or a context is missing.
int createGLWindow(const char *title, int width, int height, int fullscreen);
void killGLWindow();
void resizeGLScene(unsigned int width, unsigned int height);
void glMainLoop(const char *title, int width, int height);

// Asks the loop to end after its current pass, as Escape does. Safe in a signal handler.
void requestExit();
