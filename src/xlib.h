// SPDX-License-Identifier: MIT
// Display window: the X connection, the video mode, the GLX context, the window, the projection
// and the event loop.
//
// Promises: every path out of a window (killGLWindow, a window switch, a refused grab) puts back
// the video mode it switched away from and releases its grabs; on a screen of several monitors
// fullscreen switches (or covers) the monitor the demo is on and no other; a fullscreen window
// that another client unmaps or reparents is shown again, or the loop ends; the extensions that may
// be missing (XFree86-VidMode, RandR, swap control, Xwayland's) are asked about once and said in
// one line; after createGLWindow returns 1 a context is current and initGL has run in it (when
// direct); frames go out only through drawGLScene, paced here and nowhere else.
#pragma once

#include "monitors.h"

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

// Called with the mode a window creation found, just before it switches away from it (not when
// the mode it wants is already the current one), so that someone outside this process can put
// it back should the process die switched. Null: nobody.
extern void (*desktop_mode_hook)(int screen, const XF86VidModeModeInfo *mode);
// The same for a switch of one monitor alone, through RandR, on a screen of several: called with
// what that monitor's CRTC showed, before every such switch.
extern void (*desktop_crtc_hook)(int screen, const CrtcSetting *setting);

// --keep-mode (fullscreen without a mode switch) and --unlimited (no frame pacing) for every
// window made after it; both off until it is called.
void set_window_policy(int keep_mode, int unlimited);

// Returns 1 when the window is up with its context current; 0, after one line on standard error
// and with nothing left switched or grabbed, when the display, a visual or a context is missing.
int createGLWindow(const char *title, int width, int height, int fullscreen);
void killGLWindow();
void glMainLoop(const char *title, int width, int height);
// Set by the preview, null otherwise: every key the loop does not take itself (all but Escape
// and F12), by its keysym at index 0; and a call before each of the loop's frames.
extern void (*loop_key_hook)(KeySym key);
extern void (*loop_frame_hook)();
// The current window's title (WM_NAME); the next window made by a switch starts with the loop's.
void set_window_title(const char *title);

// The default way a frame is shown: glXSwapBuffers on GLWin's display and window.
void swapGLWindow();

// Asks the loop to end after its current pass, as Escape does. Safe in a signal handler.
void requestExit();
