// BS.1770 loudness: the two-stage K-weighting filter is designed for the actual sample rate from
// its analogue prototype, so 44.1 kHz gets the same curve as the 48 kHz coefficients the
// recommendation tabulates.
#include "loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

struct Biquad {
    double b0, b1, b2, a1, a2;
    double z1 = 0, z2 = 0;
    double run(double x) {
        double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// Stage 1, the head's high shelf (+4 dB above about 1.7 kHz).
Biquad shelf(double rate) {
    const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
    double k = std::tan(M_PI * f0 / rate);
    double vh = std::pow(10.0, gain_db / 20);
    double vb = std::pow(vh, 0.4996667741545416);
    double a0 = 1 + k / q + k * k;
    return Biquad{(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0,
                  (vh - vb * k / q + k * k) / a0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
}

// Stage 2, the RLB high pass near 38 Hz.
Biquad highpass(double rate) {
    const double f0 = 38.13547087602444, q = 0.5003270373238773;
    double k = std::tan(M_PI * f0 / rate);
    double a0 = 1 + k / q + k * k;
    return Biquad{1, -2, 1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0};
}

// Mean square of the weighted signal, summed over the channels, for each gating block.
std::vector<double> block_power(const float *samples, size_t frames, int channels, double rate) {
    size_t step = (size_t)std::lround(rate * 0.1);
    std::vector<double> quarter; // summed squares of each 100 ms quarter block
    double acc = 0;
    size_t in_quarter = 0;
    std::vector<Biquad> s1(channels, shelf(rate)), s2(channels, highpass(rate));
    for (size_t f = 0; f < frames; f++) {
        for (int c = 0; c < channels; c++) {
            double y = s2[c].run(s1[c].run(samples[f * channels + c]));
            acc += y * y;
        }
        if (++in_quarter == step) {
            quarter.push_back(acc);
            acc = 0;
            in_quarter = 0;
        }
    }
    std::vector<double> blocks;
    for (size_t j = 0; j + 4 <= quarter.size(); j++)
        blocks.push_back((quarter[j] + quarter[j + 1] + quarter[j + 2] + quarter[j + 3]) /
                         (4.0 * step));
    return blocks;
}

double lufs(double power) {
    return power > 0 ? -0.691 + 10 * std::log10(power) : -std::numeric_limits<double>::infinity();
}

} // namespace

std::vector<double> block_loudness(const float *samples, size_t frames, int channels, double rate) {
    std::vector<double> out;
    for (double p : block_power(samples, frames, channels, rate))
        out.push_back(lufs(p));
    return out;
}

double integrated_loudness(const float *samples, size_t frames, int channels, double rate) {
    std::vector<double> blocks = block_power(samples, frames, channels, rate);
    double sum = 0;
    size_t n = 0;
    for (double p : blocks)
        if (lufs(p) > -70) {
            sum += p;
            n++;
        }
    if (n == 0)
        return -std::numeric_limits<double>::infinity();
    double relative = lufs(sum / n) - 10;
    sum = 0;
    n = 0;
    for (double p : blocks)
        if (lufs(p) > -70 && lufs(p) > relative) {
            sum += p;
            n++;
        }
    return lufs(sum / n);
}

double sample_peak(const float *samples, size_t count) {
    double peak = 0;
    for (size_t i = 0; i < count; i++)
        peak = std::max(peak, (double)std::fabs(samples[i]));
    return peak;
}
