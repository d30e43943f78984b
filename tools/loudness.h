// Loudness after ITU-R BS.1770-4: K-weighted, gated, in LUFS. Shared by the tune generator, which
// levels its mix with it, and by the tests, which measure the encoded tune.
#pragma once

#include <cstddef>
#include <vector>

// Integrated loudness of `frames` interleaved frames of `channels` channels (all weighted 1, as
// for left and right) at `rate` frames per second, full scale 1.0. Gated in 400 ms blocks every
// 100 ms: the absolute gate at -70 LUFS, the relative one 10 LU below. -inf for silence.
double integrated_loudness(const float *samples, size_t frames, int channels, double rate);

// The K-weighted loudness of each 400 ms block, one every 100 ms (momentary loudness).
std::vector<double> block_loudness(const float *samples, size_t frames, int channels, double rate);

// The largest absolute sample value.
double sample_peak(const float *samples, size_t count);
