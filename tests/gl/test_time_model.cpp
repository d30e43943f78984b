// SPDX-License-Identifier: MIT
// The picture as a function of demo time: the frames of a continuous 60 fps run from 0 are the
// reference; a run at any other rate, and a run that jumps to a moment through prepare_scene_at,
// must show byte for byte the same frame at the same time.
#include "timeline_fixture.h"

#include "scene_time.h"

#include <functional>
#include <map>

using namespace tl;

namespace {

// Stretches around every cut, and one in the middle of a section.
struct Span {
    long long from, to; // ms, [from, to)
};
const Span spans[] = {{8300, 8800},   {27850, 28300}, {31900, 32150},
                      {45000, 45100}, {59900, 60150}, {63900, 64150}};

bool in_spans(long long ms) {
    for (const Span &s : spans)
        if (ms >= s.from && ms < s.to)
            return true;
    return false;
}

size_t digest(const std::string &frame) {
    return std::hash<std::string>()(frame);
}

// The reference: every frame of a 60 fps run from 0 drawn in one context, the spans' kept. The
// frames between the spans go into an 8x8 corner of the viewport, which the scene neither sets
// nor reads, so that they cost their GL calls but hardly any pixels.
const std::map<long long, size_t> &reference() {
    static std::map<long long, size_t> frames;
    if (frames.empty()) {
        fresh_context();
        for (long long k = 0; k * 1000 / 60 < spans[5].to; k++) {
            long long ms = k * 1000 / 60;
            if (in_spans(ms)) {
                glViewport(0, 0, W, H);
                frames[ms] = digest(frame_at(ms));
            } else {
                glViewport(0, 0, 8, 8);
                draw_at(ms);
            }
        }
        glViewport(0, 0, W, H);
    }
    return frames;
}

// Each rate's frames through each span, started by a jump a fifth of a second before the span (or
// at its start): where the reference has a frame at the same time it must be the same, and the
// rates must agree with each other at every time that two of them share.
TEST(TimeModel, EveryRateShowsTheSamePictureAtTheSameTime) {
    const std::map<long long, size_t> &ref = reference();
    const int rates[] = {24, 25, 30, 50, 60, 120, 144};
    for (const Span &span : spans) {
        std::map<long long, std::pair<size_t, int>> seen;
        for (int fps : rates) {
            SCOPED_TRACE(std::to_string(fps) + " fps from " + std::to_string(span.from) + " ms");
            fresh_context();
            long long k = (span.from - 200) * fps / 1000;
            if (fps == 60)
                k = span.from * fps / 1000;
            prepare_scene_at((double)(k * 1000 / fps));
            int compared = 0;
            for (; k * 1000 / fps < span.to; k++) {
                long long ms = k * 1000 / fps;
                if (ms < span.from) {
                    draw_at(ms);
                    continue;
                }
                size_t d = digest(frame_at(ms));
                auto r = ref.find(ms);
                if (r != ref.end()) {
                    EXPECT_EQ(d, r->second) << "against 60 fps from 0 at " << ms << " ms";
                    compared++;
                }
                auto other = seen.find(ms);
                if (other != seen.end())
                    EXPECT_EQ(d, other->second.first)
                        << "against " << other->second.second << " fps at " << ms << " ms";
                else
                    seen[ms] = {d, fps};
            }
            EXPECT_GT(compared, 0);
        }
    }
}

// A jump to any moment, forwards or backwards, in a context that has drawn other frames, gives
// the reference's frames from there on.
TEST(TimeModel, AJumpGivesTheFramesOfARunFromZero) {
    const std::map<long long, size_t> &ref = reference();
    fresh_context();
    draw_at(20000);
    const long long jumps[] = {63900, 8300, 45000, 27850, 60000, 31900, 8500};
    for (long long to : jumps) {
        SCOPED_TRACE("jump to " + std::to_string(to) + " ms");
        long long k = scene_step_at((double)to);
        prepare_scene_at((double)to);
        for (;; k++) {
            long long ms = k * 1000 / 60;
            auto r = ref.find(ms);
            if (r == ref.end())
                break;
            EXPECT_EQ(digest(frame_at(ms)), r->second) << ms << " ms";
        }
    }
}

} // namespace
