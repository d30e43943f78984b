// SPDX-License-Identifier: MIT
// Scene time: owns the step arithmetic, the cache of warp-phase sums and the demo's own random
// generator.
#include "scene_time.h"

#include <cmath>
#include <cstdint>

long long scene_step_at(double ms) {
    if (!(ms > 0))
        return 0;
    // floor(n * 50 / 3) <= t exactly when 50 n <= 3 t + 2, for whole milliseconds t.
    long long t = (long long)std::floor(ms);
    return (3 * t + 2) / 50;
}

long long scene_step_start(long long n) {
    return n * 1000 / 60;
}

// The sums are formed one by one, since each rounds to float; checkpoints every 4096 steps (68 s)
// and the last sum reached keep a seek and the next frame cheap.
static const long long checkpoint_every = 4096;
static const int checkpoint_count = 256; // about 4.9 hours of demo time
static float checkpoints[checkpoint_count];
static int checkpoints_known = 1; // checkpoints[0] is the phase of step 0
static long long cursor_step;
static float cursor_phase;

float warp_phase(long long n) {
    if (n <= 0)
        return 0;
    if (n < cursor_step) {
        long long c = n / checkpoint_every;
        if (c >= checkpoints_known)
            c = checkpoints_known - 1;
        cursor_step = c * checkpoint_every;
        cursor_phase = checkpoints[c];
    }
    while (cursor_step < n) {
        cursor_phase = (float)(cursor_phase + 0.01);
        cursor_step++;
        if (cursor_step % checkpoint_every == 0 &&
            cursor_step / checkpoint_every == checkpoints_known &&
            checkpoints_known < checkpoint_count)
            checkpoints[checkpoints_known++] = cursor_phase;
    }
    return cursor_phase;
}

// glibc's TYPE_3 generator seeded with 1: 31 words filled by the Park-Miller step, then each word
// the sum of the ones 31 and 3 places back, the first 310 outputs thrown away, each result
// the word shifted right by one. A ring of the last 34 words is all it needs.
static uint32_t ring[34];
static long long ring_next = -1; // the index (from 0) of the number the ring gives next

static void reseed() {
    int32_t r[34];
    r[0] = 1;
    for (int i = 1; i < 31; i++) {
        long long word = 16807LL * r[i - 1] % 2147483647;
        r[i] = (int32_t)(word < 0 ? word + 2147483647 : word);
    }
    for (int i = 31; i < 34; i++)
        r[i] = r[i - 31];
    for (int i = 0; i < 34; i++)
        ring[i] = (uint32_t)r[i];
    // Word i of the sequence lives at ring[i % 34]; the first result is word 344.
    for (int i = 34; i < 344; i++)
        ring[i % 34] = ring[(i - 31) % 34] + ring[(i - 3) % 34];
    ring_next = 0;
}

int demo_random(long long k) {
    if (k < 0)
        k = 0;
    // The ring holds the last 34 words made, so a number given lately is read back from it.
    if (ring_next < 0 || k < ring_next - 34)
        reseed();
    while (ring_next <= k) {
        long long i = ring_next + 344;
        ring[i % 34] = ring[(i - 31) % 34] + ring[(i - 3) % 34];
        ring_next++;
    }
    return (int)(ring[(k + 344) % 34] >> 1);
}
