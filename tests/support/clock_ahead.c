// SPDX-License-Identifier: MIT
/* Preloaded into the demo to move its monotonic clock ahead while it runs: from the moment a file
   "clock.ahead" exists in the working directory, CLOCK_MONOTONIC reads PLOVIKA_CLOCK_AHEAD
   seconds later than it is, and absolute sleeps on it are moved back by as much, so that the
   demo's timeline jumps forward and everything else goes on as before. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

static time_t ahead(clockid_t id) {
    struct stat st;
    if (id != CLOCK_MONOTONIC || stat("clock.ahead", &st) != 0)
        return 0;
    const char *seconds = getenv("PLOVIKA_CLOCK_AHEAD");
    return seconds ? (time_t)atol(seconds) : 0;
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    int (*real)(clockid_t, struct timespec *) =
        (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    int result = real(id, ts);
    if (result == 0)
        ts->tv_sec += ahead(id);
    return result;
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec *request,
                    struct timespec *remain) {
    int (*real)(clockid_t, int, const struct timespec *, struct timespec *) =
        (int (*)(clockid_t, int, const struct timespec *, struct timespec *))dlsym(
            RTLD_NEXT, "clock_nanosleep");
    struct timespec moved = *request;
    if (flags & TIMER_ABSTIME)
        moved.tv_sec -= ahead(id);
    return real(id, flags, &moved, remain);
}
