// SPDX-License-Identifier: MIT
// Fuzzing the picture loader: the bytes of one file are loaded into a texture slot as the demo
// loads a picture, decode and upload, in a GL context of Mesa's that needs no display.
#include "png_load.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

static char path[64];
static int file_fd = -1;
static int quiet_fd = -1;

static bool make_context() {
    auto get_display =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (!get_display)
        return false;
    EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major, minor;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor) ||
        !eglBindAPI(EGL_OPENGL_API))
        return false;
    EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                      EGL_NONE};
    EGLConfig config;
    EGLint count = 0;
    if (!eglChooseConfig(display, attrs, &config, 1, &count) || count < 1)
        return false;
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
    return context != EGL_NO_CONTEXT &&
           eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Sanitizer reports keep the real standard error; the loader's own lines go nowhere.
    __sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(dup(2))));
    quiet_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!make_context()) {
        fprintf(stderr, "fuzz_png_load: no surfaceless EGL context with desktop GL\n");
        exit(1);
    }
    // The picture is a regular file in memory, which the loader opens by its /proc name.
    file_fd = memfd_create("picture", MFD_CLOEXEC);
    if (file_fd < 0) {
        perror("memfd_create");
        exit(1);
    }
    snprintf(path, sizeof path, "/proc/self/fd/%d", file_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(file_fd, 0) != 0 || pwrite(file_fd, data, size, 0) != ssize_t(size))
        return 0;
    fflush(stderr);
    int saved = dup(2);
    dup2(quiet_fd, 2);
    load_tex(path, 0);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Each input's texture goes, or the context would keep every picture ever tried, and the
    // next input starts from the slot and the GL state that the first one met.
    if (textures[0].gl_name != 666)
        glDeleteTextures(1, &textures[0].gl_name);
    textures[0] = TextureSlot{};
    glBindTexture(GL_TEXTURE_2D, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    while (glGetError() != GL_NO_ERROR) {
    }
    return 0;
}
