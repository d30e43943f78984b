// SPDX-License-Identifier: MIT
// Offscreen GL: owns the EGL display and context (surfaceless, or the first EGL device where
// Mesa's surfaceless platform is missing) and the framebuffer object the capture draws into.
#include "egl_context.h"

#include "capture_memory.h"
#include "message.h"
#include "util.h"

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

// The module's own state, in one record.
struct EglState {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    GLuint framebuffer, colour_buffer, depth_buffer;
};
static EglState egl;

static EGLDisplay initialised(EGLDisplay d) {
    if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr))
        return d;
    return EGL_NO_DISPLAY;
}

// Surfaceless needs neither a display server nor a device node. Where it is missing, the device
// platform without a window system is the next best thing.
static EGLDisplay open_display() {
    const char *client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (extension_listed(client, "EGL_MESA_platform_surfaceless")) {
        EGLDisplay d = initialised(
            eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr));
        if (d != EGL_NO_DISPLAY)
            return d;
    }
    if (extension_listed(client, "EGL_EXT_platform_device")) {
        auto query_devices = (PFNEGLQUERYDEVICESEXTPROC)eglGetProcAddress("eglQueryDevicesEXT");
        EGLDeviceEXT devices[1];
        EGLint count = 0;
        if (query_devices && query_devices(1, devices, &count) && count > 0) {
            EGLDisplay d =
                initialised(eglGetPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[0], nullptr));
            if (d != EGL_NO_DISPLAY) {
                say_line("No surfaceless EGL platform: rendering on the first EGL device");
                return d;
            }
        }
    }
    return EGL_NO_DISPLAY;
}

static bool failed(const char *why) {
    say_plovika("no offscreen OpenGL for the capture: %s", why);
    egl_close();
    return false;
}

static bool out_of_memory(const std::string &doing) {
    say_out_of_memory(doing.c_str());
    egl_close();
    return false;
}

// What Mesa's llvmpipe needs of the address space, as found by raising a limit until its first
// context no longer crashed: 202 MiB with one thread, 260 with two, 666 with four, 898 with
// seven and 971 with ten or more (its threads start with the first context, and crash where one
// cannot have its memory). This is a little more at each count.
static size_t driver_mib(int threads) {
    size_t mib = 256 + 160 * (size_t)(threads - 1);
    return mib < 1024 ? mib : 1024;
}

static int driver_threads() {
    const char *set = getenv("LP_NUM_THREADS");
    long n = set && *set ? atol(set) : sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

// Under a limit on the address space (ulimit -v) the driver draws with as many threads as fit;
// false after one line when not even one does. Before the driver loads, which is when it reads
// the count.
static bool fit_driver_threads() {
    size_t left = address_space_left_mib();
    if (left == (size_t)-1)
        return true;
    int threads = driver_threads(), fit = threads;
    while (fit > 1 && driver_mib(fit) > left)
        fit--;
    if (driver_mib(fit) > left) {
        std::string doing = "loading the GL driver: it takes about " +
                            std::to_string(driver_mib(1)) + " MiB of address space, and " +
                            std::to_string(left) + " MiB are left";
        return out_of_memory(doing);
    }
    if (fit < threads) {
        setenv("LP_NUM_THREADS", std::to_string(fit).c_str(), 1);
        say_line("Only %zu MiB of address space left: the GL driver draws with %d thread%s, "
                 "not %d",
                 left, fit, fit == 1 ? "" : "s", threads);
    }
    return true;
}

// A desktop OpenGL context on the display, made current; false after one line.
static bool make_context() {
    // Any surface type: the context draws only into its framebuffer object.
    const EGLint config_attribs[] = {EGL_SURFACE_TYPE,
                                     0,
                                     EGL_RENDERABLE_TYPE,
                                     EGL_OPENGL_BIT,
                                     EGL_RED_SIZE,
                                     8,
                                     EGL_GREEN_SIZE,
                                     8,
                                     EGL_BLUE_SIZE,
                                     8,
                                     EGL_NONE};
    EGLConfig config;
    EGLint configs = 0;
    if (!eglChooseConfig(egl.display, config_attribs, &config, 1, &configs) || configs < 1)
        return failed("no EGL configuration for desktop OpenGL");
    // No version asked for: the compatibility profile, with the fixed-function pipeline.
    egl.context = eglCreateContext(egl.display, config, EGL_NO_CONTEXT, nullptr);
    if (egl.context == EGL_NO_CONTEXT && eglGetError() == EGL_BAD_ALLOC)
        return out_of_memory("making the OpenGL context");
    if (egl.context == EGL_NO_CONTEXT)
        return failed("no EGL context");
    if (!eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl.context))
        return failed("the EGL context cannot be made current");
    return true;
}

// The framebuffer object the capture draws into and reads back from; false after one line.
static bool make_framebuffer(int width, int height) {
    GLint largest = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &largest);
    if (width > largest || height > largest)
        return failed("the size is larger than this OpenGL can render");
    glGenFramebuffers(1, &egl.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, egl.framebuffer);
    glGenRenderbuffers(1, &egl.colour_buffer);
    glBindRenderbuffer(GL_RENDERBUFFER, egl.colour_buffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER,
                              egl.colour_buffer);
    // The window's visual asks for at least 16 bits of depth, and Mesa gives it more.
    glGenRenderbuffers(1, &egl.depth_buffer);
    glBindRenderbuffer(GL_RENDERBUFFER, egl.depth_buffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                              egl.depth_buffer);
    // Storage that could not be had leaves the framebuffer incomplete, as a format would that
    // the driver cannot draw into.
    bool no_memory = glGetError() == GL_OUT_OF_MEMORY;
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        size_t frame_mib = (size_t(width) * height * 8 >> 20) + 1;
        if (no_memory || memory_short(frame_mib + 64))
            return out_of_memory("making the " + std::to_string(width) + "x" +
                                 std::to_string(height) + " framebuffer");
        return failed("the framebuffer object is not complete");
    }
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glViewport(0, 0, width, height);
    return true;
}

bool egl_open(int width, int height) {
    capture_doing("making the offscreen OpenGL context");
    if (!fit_driver_threads())
        return false;
    egl.display = open_display();
    // A driver that could not be loaded for want of memory looks like a missing one.
    if (egl.display == EGL_NO_DISPLAY && memory_short(driver_mib(1)))
        return out_of_memory("loading the GL driver, which takes about " +
                             std::to_string(driver_mib(1)) + " MiB of address space");
    if (egl.display == EGL_NO_DISPLAY)
        return failed("no EGL display without a window system (Debian package libegl-mesa0)");
    if (!extension_listed(eglQueryString(egl.display, EGL_EXTENSIONS),
                          "EGL_KHR_surfaceless_context"))
        return failed("EGL cannot make a context current without a surface");
    if (!eglBindAPI(EGL_OPENGL_API))
        return failed("EGL has no desktop OpenGL");
    return make_context() && make_framebuffer(width, height);
}

void egl_close() {
    if (egl.display == EGL_NO_DISPLAY)
        return;
    if (egl.context != EGL_NO_CONTEXT) {
        eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(egl.display, egl.context);
        egl.context = EGL_NO_CONTEXT;
    }
    // The display stays initialised until the process ends, which comes right after the
    // capture: eglTerminate unloads the GL driver, and the little it never frees would then show
    // as leaks of no known module.
    egl.display = EGL_NO_DISPLAY;
    egl.framebuffer = egl.colour_buffer = egl.depth_buffer = 0;
}
