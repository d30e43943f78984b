// SPDX-License-Identifier: MIT
/* Preloaded into the music player: the three OSS settings it makes go, request and value, one
   line each into the file $OSS_ANSWER_LOG. With $OSS_ANSWER="RATE CHANNELS" the device takes
   that rate and channel count whatever it was asked, as a driver that adjusts a setting does:
   the answer is written back and the call succeeds without reaching the kernel. With
   $OSS_ANSWER_CARD naming a regular file, that file passes for a character device (the OSS
   device takes no other kind of file), so that what the player wrote can be read back. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/soundcard.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*ioctl_fn)(int, unsigned long, ...);

static const char *setting(unsigned long request) {
    if (request == SNDCTL_DSP_SPEED)
        return "SNDCTL_DSP_SPEED";
    if (request == SNDCTL_DSP_CHANNELS)
        return "SNDCTL_DSP_CHANNELS";
    if (request == SNDCTL_DSP_SETFMT)
        return "SNDCTL_DSP_SETFMT";
    return NULL;
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const char *name = setting(request);
    const char *log = getenv("OSS_ANSWER_LOG");
    if (name && log) {
        FILE *f = fopen(log, "a");
        if (f) {
            fprintf(f, "%s %d\n", name, *(int *)arg);
            fclose(f);
        }
    }
    const char *answer = getenv("OSS_ANSWER");
    int rate, channels;
    if (name && answer && sscanf(answer, "%d %d", &rate, &channels) == 2) {
        if (request == SNDCTL_DSP_SPEED)
            *(int *)arg = rate;
        else if (request == SNDCTL_DSP_CHANNELS)
            *(int *)arg = channels;
        return 0;
    }
    return ((ioctl_fn)dlsym(RTLD_NEXT, "ioctl"))(fd, request, arg);
}

typedef int (*fstat_fn)(int, struct stat *);

static int the_card(int fd) {
    const char *card = getenv("OSS_ANSWER_CARD");
    char link[64], path[4096];
    if (!card)
        return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return 0;
    path[n] = 0;
    return strcmp(path, card) == 0;
}

int fstat(int fd, struct stat *st) {
    int r = ((fstat_fn)dlsym(RTLD_NEXT, "fstat"))(fd, st);
    if (r == 0 && S_ISREG(st->st_mode) && the_card(fd))
        st->st_mode = (st->st_mode & ~S_IFMT) | S_IFCHR;
    return r;
}
