// SPDX-License-Identifier: MIT
// Channel mixing and rate conversion between the decoder and the sound device: a mono tune is
// heard on both sides, surround is folded into stereo, and libsoxr changes the rate.
#include "resample.h"

#include <cmath>
#include <soxr.h>
#include <vector>

// The module's own state, in one record: one stream's conversion and its buffers.
struct Conversion {
    int from_channels, to_channels;
    bool mixing;
    soxr_t soxr;
    // Input frames per output frame at normal speed, for the variable rate.
    double base_ratio;
    double current_speed = 1;
    bool variable_rate;
    // Weights of each input channel on each output channel, in_channels x out_channels.
    std::vector<float> weights;
    std::vector<float> mixed, converted;
    std::vector<int16_t> out;
};
static Conversion conversion;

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
    conversion.from_channels = in_channels;
    conversion.to_channels = out_channels;
    conversion.mixing = in_channels != out_channels;
    conversion.weights.assign((size_t)in_channels * out_channels, 0);
    if (!conversion.mixing) {
        for (int i = 0; i < in_channels; i++)
            conversion.weights[(size_t)i * out_channels + i] = 1;
    } else {
        std::vector<float> w(2 * (size_t)in_channels);
        stereo_weights(in_channels, w.data());
        for (int i = 0; i < in_channels; i++) {
            if (out_channels == 1) {
                conversion.weights[i] = (w[2 * i] + w[2 * i + 1]) / 2;
            } else {
                // A device with more than two channels gets the stereo pair on its first two.
                conversion.weights[(size_t)i * out_channels] = w[2 * i];
                conversion.weights[(size_t)i * out_channels + 1] = w[2 * i + 1];
            }
        }
    }
    if (in_rate != out_rate || variable) {
        soxr_error_t err;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, variable ? SOXR_VR : 0);
        conversion.base_ratio = (double)in_rate / out_rate;
        conversion.current_speed = 1;
        conversion.variable_rate = variable;
        // A variable-rate resampler is made for the largest ratio it will be asked for.
        double top = variable ? 1.02 : 1;
        conversion.soxr =
            soxr_create(in_rate * top, out_rate, (unsigned)out_channels, &err, &io, &q, nullptr);
        if (!err && variable)
            err = soxr_set_io_ratio(conversion.soxr, conversion.base_ratio, 0);
        if (err) {
            if (conversion.soxr)
                soxr_delete(conversion.soxr);
            conversion.soxr = nullptr;
            return false;
        }
    }
    return true;
}

bool resample_needed() {
    return conversion.mixing || conversion.soxr;
}

static const char *as_samples(const float *p, size_t samples, size_t *len) {
    conversion.out.resize(samples);
    for (size_t i = 0; i < samples; i++)
        conversion.out[i] = (int16_t)std::lrint(std::fmax(-32768.0f, std::fmin(32767.0f, p[i])));
    *len = samples * 2;
    return (const char *)conversion.out.data();
}

// Runs the resampler over `frames` frames of `in` (nullptr: none more to come) and keeps what
// comes out in `converted`.
static void run_soxr(const float *in, size_t frames) {
    conversion.converted.clear();
    size_t room = frames * 8 + 4096;
    static std::vector<float> chunk;
    chunk.resize(room * conversion.to_channels);
    for (;;) {
        size_t used = 0, made = 0;
        soxr_process(conversion.soxr, in, frames, &used, chunk.data(), room, &made);
        conversion.converted.insert(conversion.converted.end(), chunk.begin(),
                                    chunk.begin() + made * conversion.to_channels);
        if (in) {
            in += used * conversion.to_channels;
            frames -= used;
            if (frames == 0 && made < room)
                return;
        } else if (made == 0) {
            return;
        }
    }
}

const char *resample(const int16_t *in, size_t frames, size_t *len) {
    conversion.mixed.assign(frames * conversion.to_channels, 0);
    for (size_t f = 0; f < frames; f++)
        for (int i = 0; i < conversion.from_channels; i++) {
            float s = in[f * conversion.from_channels + i];
            for (int o = 0; o < conversion.to_channels; o++)
                conversion.mixed[f * conversion.to_channels + o] +=
                    s * conversion.weights[(size_t)i * conversion.to_channels + o];
        }
    if (!conversion.soxr)
        return as_samples(conversion.mixed.data(), conversion.mixed.size(), len);
    run_soxr(conversion.mixed.data(), frames);
    return as_samples(conversion.converted.data(), conversion.converted.size(), len);
}

const char *resample_flush(size_t *len) {
    *len = 0;
    if (!conversion.soxr)
        return nullptr;
    run_soxr(nullptr, 0);
    return as_samples(conversion.converted.data(), conversion.converted.size(), len);
}

void resample_speed(double speed) {
    if (!conversion.soxr || !conversion.variable_rate || speed == conversion.current_speed)
        return;
    conversion.current_speed = speed;
    soxr_set_io_ratio(conversion.soxr, conversion.base_ratio * speed, 256);
}

double resample_delay() {
    return conversion.soxr ? soxr_delay(conversion.soxr) : 0;
}

void resample_clear() {
    if (!conversion.soxr)
        return;
    soxr_clear(conversion.soxr);
    if (conversion.variable_rate)
        soxr_set_io_ratio(conversion.soxr, conversion.base_ratio * conversion.current_speed, 0);
}

void resample_end() {
    if (conversion.soxr)
        soxr_delete(conversion.soxr);
    conversion.soxr = nullptr;
    conversion.mixing = false;
    conversion.variable_rate = false;
}
