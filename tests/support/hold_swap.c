// SPDX-License-Identifier: MIT
/* Preloaded into the demo to hold its render process inside a frame, as a GL driver whose threads
   never finish one does: with PLOVIKA_HOLD_SWAP=N, the swap after the N-th frame never returns.
   Signals are still handled meanwhile, and the wait goes on after each. */
#define _GNU_SOURCE
#include <GL/glx.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

void glXSwapBuffers(Display *display, GLXDrawable drawable) {
    static int frames;
    const char *after = getenv("PLOVIKA_HOLD_SWAP");
    if (after && ++frames > atoi(after))
        for (;;)
            pause();
    void (*real)(Display *, GLXDrawable) =
        (void (*)(Display *, GLXDrawable))dlsym(RTLD_NEXT, "glXSwapBuffers");
    real(display, drawable);
}
