// SPDX-License-Identifier: MIT
// Frame times for the benchmark: preloaded into a program under measurement, it passes on every
// buffer swap, the fork, the GLX/X calls of start-up, the texture uploads and a context's first
// clear, and appends "EVENT PID NANOSECONDS" lines to $PLOVIKA_SWAP_LOG: CLOCK_MONOTONIC when
// the call returns (for the clear, when it starts).
#define _GNU_SOURCE
#include <GL/glx.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

// -2 until the first call has looked at the environment; -1 when there is nowhere to log.
static int log_fd = -2;

static void log_event(const char *event) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (log_fd == -2) {
        const char *path = getenv("PLOVIKA_SWAP_LOG");
        log_fd = path ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    }
    if (log_fd < 0)
        return;
    char line[80];
    // One write per line, so that the lines of several processes never mix.
    int n = snprintf(line, sizeof line, "%s %d %lld\n", event, (int)getpid(),
                     (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    if (write(log_fd, line, (size_t)n) != n)
        log_fd = -1;
}

#define NEXT(name) ((name##_fn)dlsym(RTLD_NEXT, #name))

typedef void (*glXSwapBuffers_fn)(Display *, GLXDrawable);
typedef Display *(*XOpenDisplay_fn)(const char *);
typedef XVisualInfo *(*glXChooseVisual_fn)(Display *, int, int *);
typedef GLXContext (*glXCreateContext_fn)(Display *, XVisualInfo *, GLXContext, Bool);
typedef Bool (*glXMakeCurrent_fn)(Display *, GLXDrawable, GLXContext);
typedef void (*glTexImage2D_fn)(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum,
                                const void *);
typedef void (*glClear_fn)(GLbitfield);
typedef pid_t (*fork_fn)(void);

// Set by every make-current, so that the first clear and the first swap of a context's first
// frame are logged.
static int clear_unseen, swap_unseen;

void glXSwapBuffers(Display *display, GLXDrawable drawable) {
    static glXSwapBuffers_fn real;
    if (!real)
        real = NEXT(glXSwapBuffers);
    // A context's first frame: when its drawing has been issued and the swap begins.
    if (swap_unseen) {
        log_event("swap-call");
        swap_unseen = 0;
    }
    real(display, drawable);
    log_event("swap");
}

Display *XOpenDisplay(const char *name) {
    static XOpenDisplay_fn real;
    if (!real)
        real = NEXT(XOpenDisplay);
    Display *d = real(name);
    log_event("open-display");
    return d;
}

XVisualInfo *glXChooseVisual(Display *display, int screen, int *attrs) {
    static glXChooseVisual_fn real;
    if (!real)
        real = NEXT(glXChooseVisual);
    XVisualInfo *vi = real(display, screen, attrs);
    log_event("choose-visual");
    return vi;
}

GLXContext glXCreateContext(Display *display, XVisualInfo *vi, GLXContext share, Bool direct) {
    static glXCreateContext_fn real;
    if (!real)
        real = NEXT(glXCreateContext);
    GLXContext c = real(display, vi, share, direct);
    log_event("create-context");
    return c;
}

Bool glXMakeCurrent(Display *display, GLXDrawable drawable, GLXContext context) {
    static glXMakeCurrent_fn real;
    if (!real)
        real = NEXT(glXMakeCurrent);
    Bool ok = real(display, drawable, context);
    log_event(context ? "make-current" : "release");
    clear_unseen = swap_unseen = 1;
    return ok;
}

// The process split: its call in the parent, its return in the child, which goes on to draw.
pid_t fork(void) {
    static fork_fn real;
    if (!real)
        real = NEXT(fork);
    log_event("fork-call");
    pid_t p = real();
    if (p == 0) {
        log_fd = -2;
        log_event("fork");
    }
    return p;
}

// Each texture upload, logged when it returns: where a context's set-up spends its time.
void glTexImage2D(GLenum target, GLint level, GLint internal, GLsizei width, GLsizei height,
                  GLint border, GLenum format, GLenum type, const void *pixels) {
    static glTexImage2D_fn real;
    if (!real)
        real = NEXT(glTexImage2D);
    real(target, level, internal, width, height, border, format, type, pixels);
    log_event("upload");
}

// The first clear after a make-current: the first frame starts there.
void glClear(GLbitfield mask) {
    static glClear_fn real;
    if (!real)
        real = NEXT(glClear);
    if (clear_unseen) {
        log_event("first-clear");
        clear_unseen = 0;
    }
    real(mask);
}
