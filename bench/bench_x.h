// SPDX-License-Identifier: MIT
// What the benchmark's programs share: the demo's visual request, a plain override-redirect
// window on it, and a process's resident memory as /proc tells it.
#pragma once

#include "glx_visual.h"
#include "util.h"

#include <GL/glx.h>
#include <X11/Xlib.h>
#include <cstdio>
#include <string>

// An unmapped override-redirect window of width x height at (0, 0) on the visual's screen; its
// colormap goes to *colormap when asked for, for whoever frees it.
inline Window override_window(Display *display, XVisualInfo *vi, int width, int height,
                              long event_mask, Colormap *colormap = nullptr) {
    Window root = RootWindow(display, vi->screen);
    XSetWindowAttributes swa = {};
    swa.colormap = XCreateColormap(display, root, vi->visual, AllocNone);
    swa.border_pixel = 0;
    swa.override_redirect = True;
    swa.event_mask = event_mask;
    if (colormap)
        *colormap = swa.colormap;
    return XCreateWindow(display, root, 0, 0, width, height, 0, vi->depth, InputOutput, vi->visual,
                         CWBorderPixel | CWColormap | CWEventMask | CWOverrideRedirect, &swa);
}

struct Resident {
    long total = -1, anon = -1, file = -1, shmem = -1; // KiB
};

// The resident sizes in a /proc/PID/status file.
inline Resident read_resident(const std::string &status_path) {
    Resident r;
    FILE *f = fopen(status_path.c_str(), "r");
    if (!f)
        return r;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        sscanf(line, "VmRSS: %ld kB", &r.total);
        sscanf(line, "RssAnon: %ld kB", &r.anon);
        sscanf(line, "RssFile: %ld kB", &r.file);
        sscanf(line, "RssShmem: %ld kB", &r.shmem);
    }
    fclose(f);
    return r;
}
