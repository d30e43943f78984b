// SPDX-License-Identifier: MIT
// The capture's soundtrack: the tune decoded by the demo's own player, on a thread of its own,
// into a sound device of the capture's own that keeps the span's samples and streams them out.
#pragma once

#include <string>

// What the span's sound goes into: raw 16-bit little-endian stereo PCM (an encoder's pipe), or
// a WAV file whose header says the span's size from the start (RF64 past 4 GiB).
enum { SOUNDTRACK_RAW = 0, SOUNDTRACK_WAV = 1 };

// The WAV file's header: wav_header and wav_needs_rf64.
#include "wav_file.h"

// The first sample at `rate` Hz that belongs to frame `frame` of a capture at `fps`.
long long span_sample(long long frame, int fps, int rate);

// Starts decoding `tune` on a thread: the samples at `rate` Hz, stereo, of the frames
// [first_frame, end_frame) at `fps` go to `fd`, which the thread owns from now on and closes at
// the end (a tune shorter than the span is followed by silence, as the demo goes on silent).
// False after one line when the thread could not start.
// `reader` names what takes the output, for the line that says it failed.
bool soundtrack_start(const std::string &tune, int fd, int kind, const std::string &reader,
                      int rate, long first_frame, long end_frame, int fps);
// Whether the thread has already failed (one line said why), so that the capture ends at once.
bool soundtrack_failed();
// Tells the thread to stop at its next write, even while it waits on a full pipe.
void soundtrack_stop();
// Waits for the thread until it ends or `give_up` says so (polled every 50 ms), then stops it
// and gives it a fraction of a second more: 1 when the whole span was written, 0 when the tune
// could not be decoded or the output failed (one line said why), -1 when it was stopped or is
// still running (stuck in opening the tune, and left to end with the process).
int soundtrack_finish(bool (*give_up)());
// Whether soundtrack_finish left the thread running.
bool soundtrack_left_running();
// Cuts a WAV soundtrack at `path`, the sound of frames from first_frame on, to the sound of the
// frames before end_frame, header and all; false after one line when it cannot.
bool soundtrack_cut(const std::string &path, long first_frame, long end_frame, int fps, int rate);
