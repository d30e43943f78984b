// SPDX-License-Identifier: MIT
#include "glcontext.h"

#include "main.h"
#include "glx_visual.h"
#include "xlib.h"
#include <GL/gl.h>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <vector>

Display *gt_display = nullptr;
Window gt_window = 0;
GLXContext gt_context = nullptr;

void swap_test_window() {
    glXSwapBuffers(gt_display, gt_window);
}

// Mesa unloads its driver when the display closes, and memory that the driver keeps for good
// (its CPU-topology probe's masks, for one) is then unreachable: LeakSanitizer would blame the
// test. Taking one more reference, that is never given back, to each driver module already
// mapped keeps it, and what it holds, to the end of the process.
static int note_driver(struct dl_phdr_info *info, size_t, void *names) {
    const char *name = info->dlpi_name;
    if (name && (strstr(name, "_dri.so") || strstr(name, "libgallium")))
        static_cast<std::vector<std::string> *>(names)->push_back(name);
    return 0;
}

static void keep_gl_driver_loaded() {
    std::vector<std::string> names;
    dl_iterate_phdr(note_driver, &names);
    // Opened only once the walk is over: it holds the loader's lock.
    for (const std::string &name : names)
        dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

bool make_gl_context(const std::string &display, int width, int height) {
    gt_display = XOpenDisplay(display.c_str());
    if (!gt_display)
        return false;
    XVisualInfo *vi = choose_demo_visual(gt_display, DefaultScreen(gt_display));
    if (!vi)
        return false;
    gt_context = glXCreateContext(gt_display, vi, nullptr, True);
    if (!gt_context)
        return false;
    XSetWindowAttributes swa = {};
    swa.colormap =
        XCreateColormap(gt_display, RootWindow(gt_display, vi->screen), vi->visual, AllocNone);
    swa.border_pixel = 0;
    swa.event_mask = StructureNotifyMask;
    gt_window = XCreateWindow(gt_display, RootWindow(gt_display, vi->screen), 0, 0, width, height,
                              0, vi->depth, InputOutput, vi->visual,
                              CWBorderPixel | CWColormap | CWEventMask, &swa);
    XMapWindow(gt_display, gt_window);
    XEvent ev;
    do {
        XNextEvent(gt_display, &ev);
    } while (ev.type != MapNotify);
    XFree(vi);
    if (!glXMakeCurrent(gt_display, gt_window, gt_context))
        return false;
    keep_gl_driver_loaded();
    use_frame_driver(
        {monotonic_clock_ms, swap_test_window, (unsigned)width, (unsigned)height, 0, 0});
    return true;
}

void destroy_gl_context() {
    if (!gt_display)
        return;
    glXMakeCurrent(gt_display, None, nullptr);
    glXDestroyContext(gt_display, gt_context);
    XDestroyWindow(gt_display, gt_window);
    XCloseDisplay(gt_display);
    gt_display = nullptr;
}

GLXContext make_fresh_context() {
    XVisualInfo *vi = choose_demo_visual(gt_display, DefaultScreen(gt_display));
    if (!vi)
        return nullptr;
    GLXContext context = glXCreateContext(gt_display, vi, nullptr, True);
    XFree(vi);
    if (context && !glXMakeCurrent(gt_display, gt_window, context)) {
        glXDestroyContext(gt_display, context);
        context = nullptr;
    }
    return context;
}

void release_fresh_context(GLXContext context) {
    glXMakeCurrent(gt_display, gt_window, gt_context);
    if (context)
        glXDestroyContext(gt_display, context);
}

std::string read_back_buffer(int width, int height) {
    std::string pixels(size_t(width) * height * 4, '\0');
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, &pixels[0]);
    return pixels;
}
