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

// The module's own state, in one record: the phase cache and the generator's ring.
struct SceneTimeState {
    float checkpoints[checkpoint_count];
    int checkpoints_known = 1; // checkpoints[0] is the phase of step 0
    long long cursor_step;
    float cursor_phase;
    // glibc's TYPE_3 generator seeded with 1: 31 words filled by the Park-Miller step, then each
    // word the sum of the ones 31 and 3 places back, the first 310 outputs thrown away, each
    // result the word shifted right by one. A ring of the last 34 words is all it needs.
    uint32_t ring[34];
    long long ring_next = -1; // the index (from 0) of the number the ring gives next
};
static SceneTimeState phases;

float warp_phase(long long n) {
    if (n <= 0)
        return 0;
    if (n < phases.cursor_step) {
        long long c = n / checkpoint_every;
        if (c >= phases.checkpoints_known)
            c = phases.checkpoints_known - 1;
        phases.cursor_step = c * checkpoint_every;
        phases.cursor_phase = phases.checkpoints[c];
    }
    while (phases.cursor_step < n) {
        phases.cursor_phase = (float)(phases.cursor_phase + 0.01);
        phases.cursor_step++;
        if (phases.cursor_step % checkpoint_every == 0 &&
            phases.cursor_step / checkpoint_every == phases.checkpoints_known &&
            phases.checkpoints_known < checkpoint_count)
            phases.checkpoints[phases.checkpoints_known++] = phases.cursor_phase;
    }
    return phases.cursor_phase;
}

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
        phases.ring[i] = (uint32_t)r[i];
    // Word i of the sequence lives at ring[i % 34]; the first result is word 344.
    for (int i = 34; i < 344; i++)
        phases.ring[i % 34] = phases.ring[(i - 31) % 34] + phases.ring[(i - 3) % 34];
    phases.ring_next = 0;
}

int demo_random(long long k) {
    if (k < 0)
        k = 0;
    // The ring holds the last 34 words made, so a number given lately is read back from it.
    if (phases.ring_next < 0 || k < phases.ring_next - 34)
        reseed();
    while (phases.ring_next <= k) {
        long long i = phases.ring_next + 344;
        phases.ring[i % 34] = phases.ring[(i - 31) % 34] + phases.ring[(i - 3) % 34];
        phases.ring_next++;
    }
    return (int)(phases.ring[(k + 344) % 34] >> 1);
}
