// SPDX-License-Identifier: MIT
// The capture's encoder: the ffmpeg child that makes a video of the frames and the soundtrack,
// its settings for each kind of file, and its end.
#pragma once

#include <string>
#include <vector>

// What OUT names, by its extension (any case): a folder of PNG frames (no extension, or a
// trailing slash), a video in one of the containers below, or something the capture cannot make.
enum { OUT_FRAMES, OUT_MP4, OUT_MOV, OUT_MKV, OUT_WEBM, OUT_UNKNOWN };
int out_kind(const char *out);

// --quality: the everyday setting, or a master to upload or to edit from.
enum { QUALITY_STANDARD, QUALITY_MASTER };

// The pixels the encoder is fed: planar BT.709 YUV 4:2:0 in video range, or 8-bit RGB; top row
// first either way.
enum { PIXELS_YUV420, PIXELS_RGB };

struct EncoderPlan {
    int kind;    // OUT_MP4 ... OUT_WEBM
    int quality; // QUALITY_...
    int width, height, fps;
    int threads;      // the encoder's share of the cores
    std::string part; // the file it writes
};

int encoder_pixels(const EncoderPlan &plan);
// The sample rate the soundtrack is fed at.
int encoder_audio_rate(const EncoderPlan &plan);
// ffmpeg's arguments after its name: frames from descriptor 3, raw stereo PCM from 4, its
// progress report into 5. The first `priming` samples fed are dropped, so that the sound is in
// step with the picture behind the encoder's own priming.
std::vector<std::string> encoder_arguments(const EncoderPlan &plan, long priming);
// How many samples the sound's encoder puts before the first one it is fed (AAC 1024, Opus 312
// at 48 kHz, none for FLAC and PCM), as ffmpeg says when asked; the known figure, with one
// line, when it does not say.
long encoder_priming(const std::string &ffmpeg, const EncoderPlan &plan);

// Where ffmpeg is on PATH; empty when it is not.
std::string find_encoder();
// Starts the encoder (a child that dies with this process, whatever ends it) and gives the
// write ends of its frame and sound pipes. False after one line.
bool encoder_start(const std::string &ffmpeg, const EncoderPlan &plan, int *video_fd,
                   int *audio_fd);
// The same with arguments of the caller's own (ffmpeg's after its name, as above).
bool encoder_run(const std::string &ffmpeg, std::vector<std::string> args, int *video_fd,
                 int *audio_fd);
// Waits for the encoder (killing it first when `abandon`): true when it exited 0 having said it
// encoded `frames` frames; otherwise false, after one line unless `abandon`.
bool encoder_finish(bool abandon, long frames, const std::string &out);
