// SPDX-License-Identifier: MIT
// The WAV file device: what would have been played goes into a 16-bit PCM WAV file, as fast as
// it comes, for recording the demo offline.
#include "sound.h"

#include "fd_io.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static int wav_fd = -1;
static int wav_rate, wav_channels;
static unsigned long long data_bytes;

static std::string le(uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s.push_back((char)((v >> (8 * i)) & 0xff));
    return s;
}

// Sizes of 0xffffffff stand for "as long as the file" where the header cannot be rewritten
// (a pipe).
static std::string header(uint32_t data) {
    uint32_t riff = data > 0xffffffffu - 36 ? 0xffffffffu : data + 36;
    return "RIFF" + le(riff, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(wav_channels, 2) +
           le(wav_rate, 4) + le(wav_rate * wav_channels * 2, 4) + le(wav_channels * 2, 2) +
           le(16, 2) + "data" + le(data, 4);
}

static bool put(const char *p, size_t len) {
    return write_fully(wav_fd, p, len);
}

// Any rate and channel count is taken as asked.
static int wav_open(const char *path, int *rate, int *channels, int) {
    wav_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (wav_fd < 0)
        return SOUND_FAILED;
    wav_rate = *rate;
    wav_channels = *channels;
    data_bytes = 0;
    std::string h = header(0xffffffffu);
    if (!put(h.data(), h.size())) {
        close(wav_fd);
        wav_fd = -1;
        return SOUND_FAILED;
    }
    return SOUND_DONE;
}

static int wav_write_all(const char *p, size_t len, int stop_fd) {
    if (sound_wait(-1, stop_fd) == SOUND_STOPPED)
        return SOUND_STOPPED;
    // The header's sizes are 32-bit: past them the file would lie about its length.
    if (data_bytes + len > 0xffffffffull - 36)
        return sound_failed("a WAV file holds at most 4 GiB of samples");
    errno = 0;
    if (!put(p, len))
        return sound_failed(errno ? strerror(errno) : "it took no samples");
    data_bytes += len;
    return SOUND_DONE;
}

static int wav_drain(int stop_fd) {
    return sound_wait(-1, stop_fd);
}

static long long wav_delay() {
    return 0;
}

// The sizes go into the header at the end, where the file can seek back to it.
static void wav_close(bool) {
    if (wav_fd < 0)
        return;
    if (lseek(wav_fd, 0, SEEK_SET) == 0) {
        std::string h = header((uint32_t)data_bytes);
        put(h.data(), h.size());
    }
    close(wav_fd);
    wav_fd = -1;
}

SOUND_BACKEND(wav) = {"wav",     "WAV file %s", "plovika.wav", wav_open, wav_write_all,
                      wav_drain, wav_delay,     wav_close,     nullptr};
