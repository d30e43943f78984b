// SPDX-License-Identifier: MIT
// The scene's time model: what evolves from frame to frame is a function of demo time, taken in
// steps of 1/60 s, so that every frame rate shows the same picture at the same moment.
//
// Promises: step n begins at floor(n * 1000 / 60) ms, the very times of a 60 fps run's frames;
// the warp phase and the random sequence of a step are pure functions of its number, cheap to
// reach from anywhere (a seek costs at most a few thousand float additions).
#pragma once

// The step a moment `ms` of demo time falls in: the last step beginning at or before it (0 for
// moments before 0).
long long scene_step_at(double ms);
// The millisecond at which step n begins.
long long scene_step_start(long long n);
// The warp phase of step n: n additions of 0.01 from 0, each sum formed in double and kept as a
// float, as a run that adds 0.01 after each of its frames at 60 a second has it at frame n.
float warp_phase(long long n);
// The k-th number (from 0) of the demo's own pseudo-random sequence: the additive generator of
// the GNU C library's rand() as a program that never seeds it finds it, so the demo's jumps stay
// the same whatever else in the process draws random numbers.
int demo_random(long long k);
