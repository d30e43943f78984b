// SPDX-License-Identifier: MIT
/* Preloaded into the demo to hold its loading in one picture: an open of PATH, when a FIFO
   PATH.hold exists, returns only once the test has written to that FIFO and closed it. The
   picture itself is already open meanwhile, as /proc shows. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*open_fn)(const char *, int, ...);

static open_fn real(const char *name) {
    return (open_fn)dlsym(RTLD_NEXT, name);
}

// The FIFO beside `path`, opened before the picture itself so that a test that sees the picture
// open knows the hold is in place; -1 if there is none.
static int open_hold(open_fn real_open, const char *path) {
    char hold[4096];
    struct stat st;
    if (snprintf(hold, sizeof hold, "%s.hold", path) >= (int)sizeof hold)
        return -1;
    if (stat(hold, &st) != 0 || !S_ISFIFO(st.st_mode))
        return -1;
    return real_open(hold, O_RDONLY | O_CLOEXEC);
}

static void wait_for_end(int hold) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(hold, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR))
            break;
    }
    close(hold);
}

static int held_open(open_fn real_open, const char *path, int flags, mode_t mode) {
    int hold = open_hold(real_open, path);
    int fd = real_open(path, flags, mode);
    int saved = errno;
    if (hold >= 0)
        wait_for_end(hold);
    errno = saved;
    return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return held_open(real("open"), path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return held_open(real("open64"), path, flags, mode);
}
