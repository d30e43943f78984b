// SPDX-License-Identifier: MIT
// Offline capture: the demo rendered frame by frame on a virtual clock, without any display or
// sound device, into a video (through ffmpeg) or a folder of PNG frames with its soundtrack.
#pragma once

#include <csignal>

struct Options;

// Renders the capture that `options` asks for (--capture OUT, --fps, --size, --from, --to) in
// the working directory's demo files. Returns the exit status: 0 when OUT is whole; 1 after one
// line on standard error when it could not be made; 128 + the signal when SIGINT or SIGTERM
// stopped it (a video is then removed, and every PNG frame left is whole).
int capture_demo(const Options &options);

// The frames a capture at `fps` writes for the span [from, to) seconds: frame k is drawn at
// floor(k * 1000 / fps) ms and written when from <= k / fps < to, for *first <= k < *end.
void capture_span(int fps, double from, double to, long *first, long *end);

// Whether OUT names a video (.mp4, .mkv or .webm) rather than a folder of frames.
bool capture_is_video(const char *out);

// The capture's offscreen GL at width x height, with the frame driver set for it (the 4:3 picture
// at the largest size that fits, between black bars) and the demo's pictures uploaded, decoded
// on a thread while the GL driver loads: after every fork, so that no child copies that thread.
// False when GL could not be had (after one line) or `stop` came first; a picture that did not
// load shows in pictures_failed.
bool open_capture_gl(int width, int height, volatile sig_atomic_t *stop);

// The cores this process may run on (its affinity), shared so that the threads of a capture of
// frames of this size never ask for more than there are: the GL driver's, the converters' or PNG
// writers', and the encoder's (`video`; none for a folder of frames).
struct CoreShare {
    int cores, driver, workers, encoder;
};
CoreShare share_cores(bool video, int width, int height);
// The same for `cores` of them: a piece's share when a capture runs in pieces side by side.
CoreShare share_cores_of(int cores, bool video, int width, int height);
// Gives the GL driver its share; before the first EGL call, since the driver reads it on loading.
void share_with_driver(const CoreShare &share);
