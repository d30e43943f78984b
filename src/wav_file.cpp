// SPDX-License-Identifier: MIT
// The WAV and RF64 headers and the file that grows under one: what the capture's soundtrack and
// the wav: device write, so that both say the same sizes in the same way.
#include "wav_file.h"

#include "fd_io.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

static std::string le(unsigned long long v, int n) {
    std::string s;
    for (int i = 0; i < n; i++)
        s.push_back((char)((v >> (8 * i)) & 0xff));
    return s;
}

bool wav_needs_rf64(unsigned long long data_bytes) {
    return data_bytes > 0xffffffffull - 36;
}

std::string wav_header(int rate, int chans, unsigned long long data_bytes, bool rf64,
                       bool reserve) {
    std::string fmt = "fmt " + le(16, 4) + le(1, 2) + le(chans, 2) + le(rate, 4) +
                      le((unsigned long long)rate * chans * 2, 4) + le(chans * 2, 2) + le(16, 2);
    if (!rf64 && !reserve)
        return "RIFF" + le(data_bytes + 36, 4) + "WAVE" + fmt + "data" + le(data_bytes, 4);
    if (!rf64) {
        // The sizes of a file too long for them say "as long as the file".
        unsigned long long riff = data_bytes + 72 > 0xffffffffull ? 0xffffffffull : data_bytes + 72;
        unsigned long long data = riff == 0xffffffffull ? 0xffffffffull : data_bytes;
        return "RIFF" + le(riff, 4) + "WAVE" + "JUNK" + le(28, 4) + std::string(28, '\0') + fmt +
               "data" + le(data, 4);
    }
    // The 32-bit sizes say "see ds64", which holds the real ones.
    unsigned long long frames = data_bytes / (2ull * chans);
    std::string ds64 =
        "ds64" + le(28, 4) + le(data_bytes + 72, 8) + le(data_bytes, 8) + le(frames, 8) + le(0, 4);
    return "RF64" + le(0xffffffffull, 4) + "WAVE" + ds64 + fmt + "data" + le(0xffffffffull, 4);
}

bool wav_create(WavWriter *w, const char *path, int rate, int channels) {
    *w = WavWriter();
    w->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (w->fd < 0)
        return false;
    w->rate = rate;
    w->channels = channels;
    std::string h = wav_header(rate, channels, 0xffffffffull, false, true);
    if (write_fully(w->fd, h.data(), h.size()))
        return true;
    int e = errno;
    close(w->fd);
    w->fd = -1;
    errno = e;
    return false;
}

bool wav_append(WavWriter *w, const char *p, size_t len) {
    errno = 0;
    if (!write_fully(w->fd, p, len)) {
        if (errno == 0)
            errno = EIO;
        return false;
    }
    w->data_bytes += len;
    return true;
}

bool wav_finish(WavWriter *w) {
    if (w->fd < 0)
        return true;
    bool ok = true;
    // A pipe cannot go back: its header keeps saying "as long as the file".
    if (lseek(w->fd, 0, SEEK_SET) == 0) {
        // The JUNK chunk's 36 bytes count in the RIFF size too.
        bool rf64 = w->data_bytes > 0xffffffffull - 72;
        std::string h = wav_header(w->rate, w->channels, w->data_bytes, rf64, true);
        ok = write_fully(w->fd, h.data(), h.size());
    }
    int e = errno;
    if (close(w->fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    w->fd = -1;
    errno = e;
    return ok;
}
