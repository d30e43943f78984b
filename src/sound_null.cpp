// SPDX-License-Identifier: MIT
// The silent device: it takes every sample at once and plays none, for a demo without sound
// that still runs its music process the same way.
#include "sound.h"

static int null_open(const char *, int *, int *, int) {
    return SOUND_DONE;
}

static int null_write_all(const char *, size_t, int stop_fd) {
    return sound_wait(-1, stop_fd);
}

static int null_drain(int stop_fd) {
    return sound_wait(-1, stop_fd);
}

static long long null_delay() {
    return 0;
}

static void null_close(bool) {}

SOUND_BACKEND(null) = {"null",     "silence",  "nowhere",  null_open, null_write_all,
                       null_drain, null_delay, null_close, nullptr};
