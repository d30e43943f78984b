// SPDX-License-Identifier: MIT
// Channel mixing and rate conversion between the decoder and the sound device: a mono tune is
// heard on both sides, surround is folded into stereo, and libsoxr changes the rate.
#include "resample.h"

#include <cmath>
#include <soxr.h>
#include <vector>

static int from_channels, to_channels;
static bool mixing;
static soxr_t soxr;
// Input frames per output frame at normal speed, for the variable rate.
static double base_ratio;
static double current_speed = 1;
static bool variable_rate;
// Weights of each input channel on each output channel, in_channels x out_channels.
static std::vector<float> weights;
static std::vector<float> mixed, converted;
static std::vector<int16_t> out;

// Where Vorbis puts each channel of a stream of n channels, as (left, right) weights: front
// left, centre, front right, surround or rear, the low-frequency channel last and left out.
static void stereo_weights(int n, float *w) {
    const float h = (float)M_SQRT1_2;
    static const float layouts[8][8][2] = {
        {{1, 1}},
        {{1, 0}, {0, 1}},
        {{1, 0}, {h, h}, {0, 1}},
        {{1, 0}, {0, 1}, {h, 0}, {0, h}},
        {{1, 0}, {h, h}, {0, 1}, {h, 0}, {0, h}},
        {{1, 0}, {h, h}, {0, 1}, {h, 0}, {0, h}, {0, 0}},
        {{1, 0}, {h, h}, {0, 1}, {h, 0}, {0, h}, {0.5f, 0.5f}, {0, 0}},
        {{1, 0}, {h, h}, {0, 1}, {h, 0}, {0, h}, {h, 0}, {0, h}, {0, 0}},
    };
    float sum[2] = {0, 0};
    for (int i = 0; i < n; i++) {
        for (int s = 0; s < 2; s++) {
            // Beyond eight channels no order is laid down: they alternate left and right.
            w[2 * i + s] = n <= 8 ? layouts[n - 1][i][s] : (float)(i % 2 == s);
            sum[s] += w[2 * i + s];
        }
    }
    // Folded down, the loudest side may not go past the loudest input.
    float scale = 1 / std::fmax(1.0f, std::fmax(sum[0], sum[1]));
    for (int i = 0; i < 2 * n; i++)
        w[i] *= scale;
}

bool resample_start(int in_rate, int in_channels, int out_rate, int out_channels, bool variable) {
    resample_end();
    from_channels = in_channels;
    to_channels = out_channels;
    mixing = in_channels != out_channels;
    weights.assign((size_t)in_channels * out_channels, 0);
    if (!mixing) {
        for (int i = 0; i < in_channels; i++)
            weights[(size_t)i * out_channels + i] = 1;
    } else {
        std::vector<float> w(2 * (size_t)in_channels);
        stereo_weights(in_channels, w.data());
        for (int i = 0; i < in_channels; i++) {
            if (out_channels == 1) {
                weights[i] = (w[2 * i] + w[2 * i + 1]) / 2;
            } else {
                // A device with more than two channels gets the stereo pair on its first two.
                weights[(size_t)i * out_channels] = w[2 * i];
                weights[(size_t)i * out_channels + 1] = w[2 * i + 1];
            }
        }
    }
    if (in_rate != out_rate || variable) {
        soxr_error_t err;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, variable ? SOXR_VR : 0);
        base_ratio = (double)in_rate / out_rate;
        current_speed = 1;
        variable_rate = variable;
        // A variable-rate resampler is made for the largest ratio it will be asked for.
        double top = variable ? 1.02 : 1;
        soxr = soxr_create(in_rate * top, out_rate, (unsigned)out_channels, &err, &io, &q, nullptr);
        if (!err && variable)
            err = soxr_set_io_ratio(soxr, base_ratio, 0);
        if (err) {
            if (soxr)
                soxr_delete(soxr);
            soxr = nullptr;
            return false;
        }
    }
    return true;
}

bool resample_needed() {
    return mixing || soxr;
}

static const char *as_samples(const float *p, size_t samples, size_t *len) {
    out.resize(samples);
    for (size_t i = 0; i < samples; i++)
        out[i] = (int16_t)std::lrint(std::fmax(-32768.0f, std::fmin(32767.0f, p[i])));
    *len = samples * 2;
    return (const char *)out.data();
}

// Runs the resampler over `frames` frames of `in` (nullptr: none more to come) and keeps what
// comes out in `converted`.
static void run_soxr(const float *in, size_t frames) {
    converted.clear();
    size_t room = frames * 8 + 4096;
    static std::vector<float> chunk;
    chunk.resize(room * to_channels);
    for (;;) {
        size_t used = 0, made = 0;
        soxr_process(soxr, in, frames, &used, chunk.data(), room, &made);
        converted.insert(converted.end(), chunk.begin(), chunk.begin() + made * to_channels);
        if (in) {
            in += used * to_channels;
            frames -= used;
            if (frames == 0 && made < room)
                return;
        } else if (made == 0) {
            return;
        }
    }
}

const char *resample(const int16_t *in, size_t frames, size_t *len) {
    mixed.assign(frames * to_channels, 0);
    for (size_t f = 0; f < frames; f++)
        for (int i = 0; i < from_channels; i++) {
            float s = in[f * from_channels + i];
            for (int o = 0; o < to_channels; o++)
                mixed[f * to_channels + o] += s * weights[(size_t)i * to_channels + o];
        }
    if (!soxr)
        return as_samples(mixed.data(), mixed.size(), len);
    run_soxr(mixed.data(), frames);
    return as_samples(converted.data(), converted.size(), len);
}

const char *resample_flush(size_t *len) {
    *len = 0;
    if (!soxr)
        return nullptr;
    run_soxr(nullptr, 0);
    return as_samples(converted.data(), converted.size(), len);
}

void resample_speed(double speed) {
    if (!soxr || !variable_rate || speed == current_speed)
        return;
    current_speed = speed;
    soxr_set_io_ratio(soxr, base_ratio * speed, 256);
}

double resample_delay() {
    return soxr ? soxr_delay(soxr) : 0;
}

void resample_clear() {
    if (!soxr)
        return;
    soxr_clear(soxr);
    if (variable_rate)
        soxr_set_io_ratio(soxr, base_ratio * current_speed, 0);
}

void resample_end() {
    if (soxr)
        soxr_delete(soxr);
    soxr = nullptr;
    mixing = false;
    variable_rate = false;
}
