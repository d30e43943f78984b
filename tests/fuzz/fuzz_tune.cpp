// The tune path under libFuzzer: any bytes as the music file, decoded and converted by the
// player into a sound device of the fuzzer's own, which holds the player to whole frames.
#include "sound.h"
#include "vorbis.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

static const char *const nowhere = "memory";
static int frame_bytes;

static bool memory_open(const char *, int *, int *channels) {
    frame_bytes = 2 * *channels;
    return true;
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

static int memory_delay() {
    return 0;
}

static void memory_close(bool) {}

static const SoundDevice memory = {"memory",         "memory",     &nowhere,     memory_open,
                                   memory_write_all, memory_drain, memory_delay, memory_close};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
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
    return 0;
}
