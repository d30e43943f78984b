// SPDX-License-Identifier: MIT
// The capture's frame pipeline: every frame drawn on a virtual clock, read back from GL, turned
// into what the output takes on worker threads, and handed on while the next frames are drawn.
#pragma once

#include <cstddef>

// What the sink is given: the frame converted, and its number among the written frames from 0.
// It returns false after one line when it cannot take it; the capture then ends.
typedef bool (*FrameSink)(long index, const unsigned char *data, size_t size);

struct FramePlan {
    int width, height, fps;
    long first_frame, end_frame; // the frames drawn and written
    bool yuv;                    // frame_to_yuv420, else frame_to_rgb
    int workers;                 // threads converting (and, unordered, running the sink)
    bool in_order;               // one thread gives the sink the frames in their order
    bool workers_yield;          // the workers give way to the drawing's threads (nice 10)
    FrameSink sink;
    bool (*stopping)(); // polled between frames and in every wait
    void (*progress)(long drawn, long total);
};

// Draws the frames of `plan` in the current GL context (the capture's framebuffer), through the
// frame seam, after putting the scene where the frames before the first would have left it. Returns
// how many frames from the first reached the sink, all of them when the run was whole; every frame
// before that count did, whatever cut it short.
long render_frames(const FramePlan &plan);
