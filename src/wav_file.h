// SPDX-License-Identifier: MIT
// The WAV file format of the demo's sound files, one writer for all of them: the capture's
// soundtrack, whose size is known from the start, and the wav: device, which learns it at the end.
#pragma once

#include <string>

// Whether `data_bytes` of samples need RF64: past 4 GiB the 32-bit sizes of a WAV cannot say it.
bool wav_needs_rf64(unsigned long long data_bytes);

// The header of a 16-bit PCM WAV file holding `data_bytes` of samples: the plain 44 bytes, or
// with `rf64` an RF64 header of 80 bytes with its ds64 chunk. With `reserve`, a plain header
// keeps the ds64 chunk's room as a JUNK chunk (80 bytes in all), so that a file whose size is
// learnt at the end can still become RF64 in place; readers skip it.
std::string wav_header(int rate, int channels, unsigned long long data_bytes, bool rf64,
                       bool reserve = false);

// A WAV file written as the samples come, its header set when it ends (RF64 past 4 GiB).
struct WavWriter {
    int fd = -1;
    int rate = 0, channels = 0;
    unsigned long long data_bytes = 0;
};

// Creates (or truncates) `path` with a header that says "as long as the file": false with errno
// set when it cannot.
bool wav_create(WavWriter *w, const char *path, int rate, int channels);
// Appends samples: false with errno set when the file takes them not all.
bool wav_append(WavWriter *w, const char *p, size_t len);
// Puts the sizes into the header where the file can seek back to it, and closes it: false with
// errno set when that failed.
bool wav_finish(WavWriter *w);
