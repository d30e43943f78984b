// SPDX-License-Identifier: MIT
// The WAV file device: what would have been played goes into a 16-bit PCM WAV file (RF64 past
// 4 GiB), as fast as it comes, for recording the demo offline.
#include "sound.h"

#include "wav_file.h"

#include <cerrno>
#include <cstring>

static WavWriter wav;

// Any rate and channel count is taken as asked.
static int wav_open(const char *path, int *rate, int *channels, int) {
    if (wav_create(&wav, path, *rate, *channels))
        return SOUND_DONE;
    sound_open_failed(strerror(errno));
    return SOUND_FAILED;
}

static int wav_write_all(const char *p, size_t len, int stop_fd) {
    if (sound_wait(-1, stop_fd) == SOUND_STOPPED)
        return SOUND_STOPPED;
    if (!wav_append(&wav, p, len))
        return sound_failed(strerror(errno));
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
    if (wav.fd >= 0 && !wav_finish(&wav))
        sound_failed(strerror(errno));
}

SOUND_BACKEND(wav) = {"wav",     "WAV file %s", "plovika.wav", wav_open, wav_write_all,
                      wav_drain, wav_delay,     wav_close,     nullptr};
