// SPDX-License-Identifier: MIT
// The tune path under libFuzzer: any bytes as the music file, decoded and converted by the
// player into a sound device of the fuzzer's own, which holds the player to whole frames.
#include "sound.h"
#include "vorbis.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

static int frame_bytes;

static int memory_open(const char *, int *, int *channels, int) {
    frame_bytes = 2 * *channels;
    return SOUND_DONE;
}

static int memory_write_all(const char *p, size_t len, int) {
    // The device takes whole frames only; the last byte must be readable.
    if (len == 0 || len % (size_t)frame_bytes != 0)
        abort();
    volatile char last = p[len - 1];
    (void)last;
    return SOUND_DONE;
}

static int memory_drain(int) {
    return SOUND_DONE;
}

static long long memory_delay() {
    return 0;
}

static void memory_close(bool) {}

static const SoundDevice memory = {"memory",     "memory",         "memory",
                                   memory_open,  memory_write_all, memory_drain,
                                   memory_delay, memory_close,     nullptr};

// Descriptors open in the process, to see that an input leaves none behind.
static int open_descriptors() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

// Every input starts from the state of a process that has played nothing yet, so that what an
// input does never depends on the inputs before it, and a finding replays from its file alone.
static void fresh_player() {
    bytes_written = 0;
    current_sec = 0;
    ret = 1;
    music_stop_fd = -1;
    music_playing_fd = -1;
    frame_bytes = 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fresh_player();
    int descriptors = open_descriptors();
    // A file that is the input, seekable as a tune on disk is.
    int fd = memfd_create("tune", 0);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size)
        abort();
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    sound_use(&memory);
    int r = t_init_player(path);
    if (r == 0)
        r = t_play_stream();
    if (r != MUSIC_PLAYED && r != MUSIC_FAILED)
        abort();
    close(fd);
    // The decoder and the device are closed whatever came of the tune.
    if (open_descriptors() != descriptors)
        abort();
    return 0;
}
