// SPDX-License-Identifier: MIT
// Offscreen GL: owns the EGL display and context (surfaceless, or the first EGL device where
// Mesa's surfaceless platform is missing) and the framebuffer object the capture draws into.
#include "egl_context.h"

#include "message.h"
#include "util.h"

#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <cstdio>
#include <cstring>

static EGLDisplay egl_display = EGL_NO_DISPLAY;
static EGLContext egl_context = EGL_NO_CONTEXT;
static GLuint framebuffer, colour_buffer, depth_buffer;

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

bool egl_open(int width, int height) {
    egl_display = open_display();
    if (egl_display == EGL_NO_DISPLAY)
        return failed("no EGL display without a window system (Debian package libegl-mesa0)");
    if (!extension_listed(eglQueryString(egl_display, EGL_EXTENSIONS),
                          "EGL_KHR_surfaceless_context"))
        return failed("EGL cannot make a context current without a surface");
    if (!eglBindAPI(EGL_OPENGL_API))
        return failed("EGL has no desktop OpenGL");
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
    if (!eglChooseConfig(egl_display, config_attribs, &config, 1, &configs) || configs < 1)
        return failed("no EGL configuration for desktop OpenGL");
    // No version asked for: the compatibility profile, with the fixed-function pipeline.
    egl_context = eglCreateContext(egl_display, config, EGL_NO_CONTEXT, nullptr);
    if (egl_context == EGL_NO_CONTEXT)
        return failed("no EGL context");
    if (!eglMakeCurrent(egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl_context))
        return failed("the EGL context cannot be made current");

    GLint largest = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &largest);
    if (width > largest || height > largest)
        return failed("the size is larger than this OpenGL can render");
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glGenRenderbuffers(1, &colour_buffer);
    glBindRenderbuffer(GL_RENDERBUFFER, colour_buffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_buffer);
    // The window's visual asks for at least 16 bits of depth, and Mesa gives it more.
    glGenRenderbuffers(1, &depth_buffer);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_buffer);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_buffer);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return failed("the framebuffer object is not complete");
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glViewport(0, 0, width, height);
    return true;
}

void egl_close() {
    if (egl_display == EGL_NO_DISPLAY)
        return;
    if (egl_context != EGL_NO_CONTEXT) {
        eglMakeCurrent(egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(egl_display, egl_context);
        egl_context = EGL_NO_CONTEXT;
    }
    // The display stays initialised until the process ends, which comes right after the
    // capture: eglTerminate unloads the GL driver, and the little it never frees would then show
    // as leaks of no known module.
    egl_display = EGL_NO_DISPLAY;
    framebuffer = colour_buffer = depth_buffer = 0;
}
