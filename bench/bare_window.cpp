// The start-up reference: what any GLX program must do before its first frame shows. It opens
// the display, makes a 640x480 double-buffered window with a context, clears it, swaps once, ends.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <cstdio>

int main() {
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        fprintf(stderr, "bench_bare_window: no display\n");
        return 1;
    }
    int screen = DefaultScreen(display);
    // The demo's own visual request.
    int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 4,   GLX_GREEN_SIZE, 4, GLX_BLUE_SIZE,
                   4,        GLX_DEPTH_SIZE,   16,           None};
    XVisualInfo *vi = glXChooseVisual(display, screen, attrs);
    if (!vi) {
        fprintf(stderr, "bench_bare_window: no visual\n");
        return 1;
    }
    GLXContext context = glXCreateContext(display, vi, nullptr, True);
    Window root = RootWindow(display, vi->screen);
    XSetWindowAttributes swa = {};
    swa.colormap = XCreateColormap(display, root, vi->visual, AllocNone);
    swa.border_pixel = 0;
    swa.override_redirect = True;
    swa.event_mask = KeyPressMask | ExposureMask | StructureNotifyMask;
    Window window =
        XCreateWindow(display, root, 0, 0, 640, 480, 0, vi->depth, InputOutput, vi->visual,
                      CWBorderPixel | CWColormap | CWEventMask | CWOverrideRedirect, &swa);
    XMapRaised(display, window);
    glXMakeCurrent(display, window, context);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glXSwapBuffers(display, window);
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XFree(vi);
    XCloseDisplay(display);
    return 0;
}
