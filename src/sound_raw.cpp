// SPDX-License-Identifier: MIT
// The raw PCM device: the samples as they would reach the card, with no header, into a file or a
// FIFO, paced by whoever reads it: `plovika --sound raw:>(aplay -f cd)` in bash.
#include "sound.h"

#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

static int raw_fd = -1;
// Where it was opened, for reading out a FIFO that a player reads.
static std::string raw_path;

// Any rate and channel count is taken as asked.
static int raw_open(const char *path, int *, int *, int stop_fd) {
    raw_path = path;
    int r = sound_open_fd(path, O_CREAT | O_TRUNC | O_CLOEXEC, stop_fd, &raw_fd);
    if (r != SOUND_DONE)
        raw_fd = -1;
    return r;
}

static int raw_write_all(const char *p, size_t len, int stop_fd) {
    return sound_write_fd(raw_fd, p, len, stop_fd);
}

static int raw_drain(int stop_fd) {
    return sound_wait(-1, stop_fd);
}

// What a pipe holds has not been read yet; a file takes everything at once.
static long long raw_delay() {
    struct stat st;
    int queued = 0;
    if (fstat(raw_fd, &st) != 0 || !S_ISFIFO(st.st_mode) || ioctl(raw_fd, FIONREAD, &queued) < 0)
        return 0;
    return queued;
}

static void raw_close(bool) {
    if (raw_fd >= 0)
        close(raw_fd);
    raw_fd = -1;
}

// A FIFO's reader plays at its own pace: what it has not read yet is read out at a pause.
static long long raw_drop() {
    return sound_drop_fifo(raw_fd, raw_path.c_str());
}

SOUND_BACKEND(raw) = {"raw",     "raw PCM %s", "plovika.pcm", raw_open, raw_write_all,
                      raw_drain, raw_delay,    raw_close,     raw_drop};
