// SPDX-License-Identifier: MIT
// Composes and encodes the demo's tune: 74 s of 44.1 kHz stereo Ogg Vorbis at quality 0.5.
//
// Usage: make_tune <out.ogg>
//
// The tune follows the picture timeline: every change of the score is placed from a cut of the
// program's own table (the rows' keys below), so that a moved cut moves the music with it. At
// 120 beats a minute a bar is 2 s; each part's bars start on its cut, and a bar that would run
// over the next cut is cut short there. The last bar before the drop is a snare-roll fill of
// 1.5 to 3.5 s (three beats with the demo's cuts: the groove starts at 8.5 s, and the intro runs
// its bars on the grid that lands on it, from 0.5 s).
//   0 - banner                intro: a pad swelling from silence with the picture, plucks
//                             opening up, a riser
//   banner - flash-grid       groove: kick, hats and bass come in; the lead enters with the
//                             banner, at 16.5 s whatever the cut (the banner moves with the clock)
//   flash-grid - flash-picture  drop: stuttering chords and a wobbling bass under the strobe
//   flash-picture's span      theme: the full band with the lead melody, a build in the last bar
//   its end - final-banner    cadence: half-time drums over Dm and E7, the lead climbing to its
//                             leading note
//   final-banner - 74 s       ending: everything lands on A minor; bells and the pad fade out
// The synthesis is deterministic (a fixed noise seed, no clock, no threads), the levelling is
// measured rather than guessed, and the Ogg stream has a fixed serial number, so every run
// writes the same bytes.
#include "main.h"

#include <ebur128.h>
#include <vorbis/vorbisenc.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

static const int rate = 44100;
static const double length_s = 74.0;
static const size_t frames = (size_t)(rate * length_s);
static const double beat = 0.5;
static const double target_lufs = -14.0;
// The banner scrolls in with the demo clock, not with its section: the lead comes in with it.
static const double banner_arrives = 16.5;

// The cuts that the score is written around, in seconds, from the timeline's rows by key, and
// the fill bar worked out from them.
struct Cuts {
    double groove, drop, theme, cadence, ending;
    double fill, fill_length; // the last bar before the drop
};
static Cuts cuts;
static const double peak_limit_db = -1.0;

// ---- Building blocks -----------------------------------------------------------------------

struct Bus {
    std::vector<double> l, r;
};

static Bus make_bus() {
    return Bus{std::vector<double>(frames, 0.0), std::vector<double>(frames, 0.0)};
}

// The mix buses: drums go straight out, the tonal parts are ducked under the kick, and two
// sends feed the shared delay and reverb.
static Bus drums = make_bus(), music = make_bus(), reverb_send = make_bus(),
           delay_send = make_bus();
static std::vector<double> kick_times;

struct Rng {
    uint64_t s;
    double next() { // uniform in [-1, 1)
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (s >> 11) * (2.0 / 9007199254740992.0) - 1;
    }
};
static Rng noise{0x9e3779b97f4a7c15ull};

static double midi_hz(double note) {
    return 440.0 * std::pow(2.0, (note - 69) / 12);
}

static size_t at(double t) {
    return (size_t)std::max(0.0, std::floor(t * rate + 0.5));
}

// Adds a stereo sample to a bus with a constant-power pan (-1 left .. 1 right).
static void put(Bus &b, size_t i, double v, double pan = 0) {
    if (i >= frames)
        return;
    double a = (pan + 1) * M_PI / 4;
    b.l[i] += v * std::cos(a) * M_SQRT2;
    b.r[i] += v * std::sin(a) * M_SQRT2;
}

static double blep(double t, double dt) {
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1;
    }
    if (t > 1 - dt) {
        t = (t - 1) / dt;
        return t * t + t + t + 1;
    }
    return 0;
}

// Band-limited oscillators over a phase in [0, 1).
struct Osc {
    double phase = 0;
    double saw(double hz) {
        double dt = hz / rate;
        double v = 2 * phase - 1 - blep(phase, dt);
        phase += dt;
        phase -= std::floor(phase);
        return v;
    }
    double square(double hz) {
        double dt = hz / rate;
        double v = (phase < 0.5 ? 1 : -1) + blep(phase, dt) - blep(std::fmod(phase + 0.5, 1), dt);
        phase += dt;
        phase -= std::floor(phase);
        return v;
    }
    double sine(double hz) {
        double v = std::sin(2 * M_PI * phase);
        phase += hz / rate;
        phase -= std::floor(phase);
        return v;
    }
};

// State-variable filter (trapezoidal), stable under fast cutoff changes.
struct Svf {
    double ic1 = 0, ic2 = 0;
    double low, band, high;
    double last_hz = -1, last_q = -1, k = 0, a1 = 0, a2 = 0, a3 = 0;
    void run(double x, double hz, double q) {
        if (hz != last_hz || q != last_q) {
            double g = std::tan(M_PI * std::min(hz, rate * 0.45) / rate);
            k = 1 / q;
            a1 = 1 / (1 + g * (g + k));
            a2 = g * a1;
            a3 = g * a2;
            last_hz = hz;
            last_q = q;
        }
        double v3 = x - ic2;
        double v1 = a1 * ic1 + a2 * v3;
        double v2 = ic2 + a2 * ic1 + a3 * v3;
        ic1 = 2 * v1 - ic1;
        ic2 = 2 * v2 - ic2;
        low = v2;
        band = v1;
        high = x - k * v1 - v2;
    }
};

// Attack-release envelope of a held note.
static double held(double t, double dur, double attack, double release) {
    if (t < 0 || t > dur + release)
        return 0;
    double a = attack > 0 ? std::min(1.0, t / attack) : 1;
    if (t > dur)
        a *= std::max(0.0, 1 - (t - dur) / release);
    return a;
}

// ---- Drums ---------------------------------------------------------------------------------

static void kick(double t0, double gain) {
    kick_times.push_back(t0);
    size_t i0 = at(t0);
    Osc o;
    for (size_t n = 0; n < at(0.5); n++) {
        double t = (double)n / rate;
        double hz = 44 + 130 * std::exp(-t / 0.025);
        double body = o.sine(hz) * std::exp(-t / 0.3) * std::min(1.0, t / 0.0008);
        double click = noise.next() * std::exp(-t / 0.002) * 0.25;
        put(drums, i0 + n, std::tanh(1.8 * (body + click)) * gain);
    }
}

static void clap(double t0, double gain) {
    size_t i0 = at(t0);
    Svf fl, fr;
    for (size_t n = 0; n < at(0.6); n++) {
        double t = (double)n / rate;
        double env = 0;
        for (int k = 0; k < 3; k++)
            if (t >= k * 0.009)
                env += std::exp(-(t - k * 0.009) / 0.005);
        if (t >= 0.02)
            env += 0.9 * std::exp(-(t - 0.02) / 0.13);
        fl.run(noise.next(), 1300, 1.2);
        fr.run(noise.next(), 1500, 1.2);
        double body = std::sin(2 * M_PI * 190 * t) * std::exp(-t / 0.035) * 0.5;
        double l = (fl.band * 2.2 * env + body) * gain, r = (fr.band * 2.2 * env + body) * gain;
        if (i0 + n < frames) {
            drums.l[i0 + n] += l;
            drums.r[i0 + n] += r;
            reverb_send.l[i0 + n] += l * 0.25;
            reverb_send.r[i0 + n] += r * 0.25;
        }
    }
}

static void snare(double t0, double gain) {
    size_t i0 = at(t0);
    Svf f;
    for (size_t n = 0; n < at(0.25); n++) {
        double t = (double)n / rate;
        f.run(noise.next(), 2200, 0.9);
        double v = (f.band * 1.8 * std::exp(-t / 0.07) +
                    std::sin(2 * M_PI * 210 * t) * std::exp(-t / 0.03) * 0.6) *
                   gain;
        put(drums, i0 + n, v, 0.1);
        put(reverb_send, i0 + n, v * 0.3);
    }
}

static void hat(double t0, double gain, bool open) {
    size_t i0 = at(t0);
    Svf f;
    double decay = open ? 0.16 : 0.03;
    for (size_t n = 0; n < at(open ? 0.6 : 0.15); n++) {
        double t = (double)n / rate;
        f.run(noise.next(), 8500, 0.7);
        put(drums, i0 + n, f.high * std::exp(-t / decay) * gain, 0.35);
    }
}

static void crash(double t0, double gain) {
    size_t i0 = at(t0);
    Svf fl, fr;
    for (size_t n = 0; n < at(3.5); n++) {
        double t = (double)n / rate;
        double env = std::exp(-t / 1.1) * std::min(1.0, t / 0.002);
        fl.run(noise.next(), 5000, 0.6);
        fr.run(noise.next(), 5200, 0.6);
        if (i0 + n < frames) {
            drums.l[i0 + n] += fl.high * env * gain;
            drums.r[i0 + n] += fr.high * env * gain;
            reverb_send.l[i0 + n] += fl.high * env * gain * 0.3;
            reverb_send.r[i0 + n] += fr.high * env * gain * 0.3;
        }
    }
}

// Filtered noise rising from t0 to t1 (sweep up and louder), ending in a cut on the downbeat.
static void riser(double t0, double t1, double gain) {
    Svf fl, fr;
    for (size_t i = at(t0); i < at(t1) && i < frames; i++) {
        double k = (i / (double)rate - t0) / (t1 - t0);
        double hz = 300 * std::pow(9000 / 300.0, k);
        fl.run(noise.next(), hz, 2.0);
        fr.run(noise.next(), hz * 1.05, 2.0);
        double env = k * k * gain;
        music.l[i] += fl.band * env;
        music.r[i] += fr.band * env;
        reverb_send.l[i] += fl.band * env * 0.4;
        reverb_send.r[i] += fr.band * env * 0.4;
    }
}

// ---- Tonal parts ---------------------------------------------------------------------------

// Gain automation of the pads: the intro swells with the picture's fade-in (full at 5 s), and
// the drop gates the chords in sixteenths.
static double pad_level(double t) {
    if (t < cuts.groove)
        return std::pow(std::min(1.0, t / 5.0), 1.5);
    if (t >= cuts.drop && t < cuts.theme) {
        static const int gate[16] = {1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 1};
        double pos = (t - cuts.drop) / (beat / 4);
        int step = (int)pos % 16;
        double in_step = pos - std::floor(pos);
        return gate[step] ? 1.2 * std::min(1.0, (1 - in_step) * 6) : 0.0;
    }
    if (t >= cuts.cadence && t < cuts.ending)
        return 1.6;
    return 1;
}

static double pad_cutoff(double t) {
    if (t < cuts.groove)
        return 500 + 2500 * std::pow(t / cuts.groove, 2);
    if (t < cuts.drop)
        return 2600;
    if (t < cuts.theme)
        return 4000;
    if (t < cuts.cadence)
        return 3200;
    if (t < cuts.ending)
        return 5200;
    return 3200 * std::exp(-(t - cuts.ending) / 5) + 700;
}

// A chord of detuned saws, wide in the stereo field.
static void pad(double t0, double dur, const std::vector<int> &notes, double gain) {
    const int voices = 6;
    const double release = 1.2;
    size_t i0 = at(t0);
    for (size_t v = 0; v < notes.size(); v++) {
        std::vector<Osc> osc(voices);
        std::vector<double> detuned(voices);
        for (int k = 0; k < voices; k++) {
            osc[k].phase = (k * 0.37 + v * 0.11) - std::floor(k * 0.37 + v * 0.11);
            double cents = (k - (voices - 1) / 2.0) * 7;
            detuned[k] = midi_hz(notes[v]) * std::pow(2.0, cents / 1200);
        }
        Svf fl, fr;
        for (size_t n = 0; n < at(dur + release); n++) {
            double t = (double)n / rate;
            double abs_t = t0 + t;
            double l = 0, r = 0;
            for (int k = 0; k < voices; k++)
                (k % 2 ? r : l) += osc[k].saw(detuned[k]);
            double cut = pad_cutoff(abs_t);
            fl.run(l, cut, 0.8);
            fr.run(r, cut * 1.03, 0.8);
            double env = held(t, dur, 0.25, release) * pad_level(abs_t) * gain;
            if (i0 + n < frames) {
                music.l[i0 + n] += fl.low * env;
                music.r[i0 + n] += fr.low * env;
                reverb_send.l[i0 + n] += fl.low * env * 0.5;
                reverb_send.r[i0 + n] += fr.low * env * 0.5;
            }
        }
    }
}

// Bass: a filtered saw an octave above a sine sub; `wobble` opens the filter in eighths.
static void bass(double t0, double dur, int note, double gain, double bright, bool wobble = false) {
    size_t i0 = at(t0);
    Osc saw, sub;
    Svf f;
    double hz = midi_hz(note);
    for (size_t n = 0; n < at(dur + 0.02); n++) {
        double t = (double)n / rate;
        double env = held(t, dur, 0.003, 0.02);
        double cut = 120 + bright * std::exp(-t / 0.09);
        if (wobble)
            cut = 150 + 2200 * (0.5 - 0.5 * std::cos(2 * M_PI * (t0 + t - cuts.drop) / (beat / 2)));
        f.run(saw.saw(hz * 2), cut, 1.4);
        double v = (std::tanh(1.5 * f.low) * 0.7 + sub.sine(hz) * 0.55) * env * gain;
        put(music, i0 + n, v);
    }
}

// A plucked chord tone: saw and square with a fast filter envelope, into the delay.
static void pluck(double t0, int note, double gain, double bright, double pan) {
    size_t i0 = at(t0);
    Osc a, b;
    Svf f;
    double hz = midi_hz(note);
    for (size_t n = 0; n < at(0.5); n++) {
        double t = (double)n / rate;
        f.run(a.saw(hz) * 0.6 + b.square(hz * 1.002) * 0.4, 300 + bright * std::exp(-t / 0.07),
              1.5);
        double v = f.low * std::exp(-t / 0.16) * std::min(1.0, t / 0.002) * gain;
        put(music, i0 + n, v, pan);
        put(delay_send, i0 + n, v * 0.6, pan);
    }
}

// The lead: two detuned saws and a square an octave down, vibrato growing on held notes,
// gliding from the previous note.
static void lead(double t0, double dur, int note, int from, double gain) {
    size_t i0 = at(t0);
    Osc a, b, c, lfo;
    Svf f;
    double release = 0.18;
    for (size_t n = 0; n < at(dur + release); n++) {
        double t = (double)n / rate;
        double glide = from > 0 ? (from - note) * std::exp(-t / 0.025) : 0;
        double vib = 0.18 * std::min(1.0, std::max(0.0, (t - 0.2) / 0.4)) * lfo.sine(5.5);
        double hz = midi_hz(note + glide + vib);
        double s = a.saw(hz * 1.003) * 0.5 + b.saw(hz * 0.997) * 0.5 + c.square(hz / 2) * 0.35;
        f.run(s, 2600 + 4000 * std::exp(-t / 0.25), 1.0);
        double env = held(t, dur, 0.008, release) * (0.8 + 0.2 * std::exp(-t / 0.15));
        double v = f.low * env * gain;
        put(music, i0 + n, v);
        put(delay_send, i0 + n, v * 0.35);
        put(reverb_send, i0 + n, v * 0.35);
    }
}

// A bell by frequency modulation, for the ending.
static void bell(double t0, int note, double gain, double pan) {
    size_t i0 = at(t0);
    double hz = midi_hz(note);
    for (size_t n = 0; n < at(4.0); n++) {
        double t = (double)n / rate;
        double index = 2.2 * std::exp(-t / 0.5);
        double v = std::sin(2 * M_PI * hz * t + index * std::sin(2 * M_PI * hz * 3.5 * t));
        v += 0.3 * std::sin(2 * M_PI * hz * 2.0 * t) * std::exp(-t / 0.6);
        v *= std::exp(-t / 1.4) * std::min(1.0, t / 0.002) * gain;
        put(music, i0 + n, v, pan);
        put(reverb_send, i0 + n, v * 0.6, pan);
        put(delay_send, i0 + n, v * 0.4, pan);
    }
}

// ---- Effects -------------------------------------------------------------------------------

// Ping-pong echo at a dotted eighth, darker with every repeat.
static void echo(const Bus &in, Bus &out) {
    size_t d = at(beat * 0.75);
    std::vector<double> bl(d, 0.0), br(d, 0.0);
    double lpl = 0, lpr = 0;
    for (size_t i = 0; i < frames; i++) {
        size_t k = i % d;
        double yl = bl[k], yr = br[k];
        out.l[i] += yl * 0.7;
        out.r[i] += yr * 0.7;
        lpl += 0.45 * (yr - lpl);
        lpr += 0.45 * (yl - lpr);
        bl[k] = (in.l[i] + in.r[i]) * 0.5 + lpl * 0.45;
        br[k] = lpr * 0.9;
    }
}

// Schroeder-Moorer reverb with the classic freeverb tuning: eight damped combs and four allpasses
// per side, the right side's delays a little longer for width.
static void reverb(const Bus &in, Bus &out) {
    const int combs[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
    const int allpasses[4] = {556, 441, 341, 225};
    const double feedback = 0.84 * 0.28 + 0.7, damp = 0.35 * 0.4, wet = 3.0;
    for (int side = 0; side < 2; side++) {
        int spread = side ? 23 : 0;
        std::vector<std::vector<double>> cb(8), ab(4);
        std::vector<size_t> ci(8, 0), ai(4, 0);
        std::vector<double> store(8, 0.0);
        for (int k = 0; k < 8; k++)
            cb[k].assign(combs[k] + spread, 0.0);
        for (int k = 0; k < 4; k++)
            ab[k].assign(allpasses[k] + spread, 0.0);
        std::vector<double> &dst = side ? out.r : out.l;
        for (size_t i = 0; i < frames; i++) {
            double x = (in.l[i] + in.r[i]) * 0.5 * 0.015;
            double y = 0;
            for (int k = 0; k < 8; k++) {
                double o = cb[k][ci[k]];
                store[k] = o * (1 - damp) + store[k] * damp;
                cb[k][ci[k]] = x + store[k] * feedback;
                ci[k] = (ci[k] + 1) % cb[k].size();
                y += o;
            }
            for (int k = 0; k < 4; k++) {
                double b = ab[k][ai[k]];
                double o = -y + b;
                ab[k][ai[k]] = y + b * 0.5;
                ai[k] = (ai[k] + 1) % ab[k].size();
                y = o;
            }
            dst[i] += y * wet;
        }
    }
}

// ---- The score -----------------------------------------------------------------------------

struct Chord {
    double start; // seconds
    std::vector<int> pad;
    int root; // bass note
};

static const std::vector<int> Am = {57, 60, 64, 67, 71}, F = {53, 57, 60, 64, 67},
                              C = {55, 60, 64, 67, 71}, G = {55, 59, 62, 67, 69},
                              Dm = {57, 62, 65, 69, 72}, E7 = {56, 59, 62, 64, 68},
                              Am_end = {57, 64, 69, 71, 72, 76};

// Am F C G a bar each from `from`, for as many whole bars as begin before `to`.
static void cycle_bars(std::vector<Chord> &c, double from, double to) {
    const std::vector<std::pair<const std::vector<int> *, int>> cycle = {
        {&Am, 33}, {&F, 29}, {&C, 36}, {&G, 31}};
    for (int bar = 0; from + 2 * bar < to - 1e-9; bar++)
        c.push_back({from + 2 * bar, *cycle[bar % 4].first, cycle[bar % 4].second});
}

static std::vector<Chord> chords() {
    std::vector<Chord> c = {{0, Am, 33}, {cuts.groove - 4, F, 29}, {cuts.groove - 2, G, 31}};
    cycle_bars(c, cuts.groove, cuts.fill - 2);
    c.push_back({cuts.fill - 2, Am, 33});
    c.push_back({cuts.fill, G, 31}); // the fill bar
    // The drop: Am and G, a bar each.
    for (int bar = 0; cuts.drop + 2 * bar < cuts.theme - 1e-9; bar++)
        c.push_back({cuts.drop + 2 * bar, bar % 2 ? G : Am, bar % 2 ? 31 : 33});
    cycle_bars(c, cuts.theme, cuts.cadence - 4);
    c.push_back({cuts.cadence - 4, F, 29});
    c.push_back({cuts.cadence - 2, G, 31});
    c.push_back({cuts.cadence, Dm, 38});
    c.push_back({cuts.cadence + 2, E7, 28});
    c.push_back({cuts.ending, Am_end, 33});
    return c;
}

// Where the bar that begins at `bar` ends: 2 s on, or at the next cut or the fill if one comes
// first.
static double bar_end(double bar) {
    double end = bar + 2;
    for (double cut : {cuts.fill, cuts.drop, cuts.theme, cuts.cadence, cuts.ending})
        if (bar < cut - 1e-9 && end > cut + 1e-9)
            end = cut;
    return end;
}

struct Note {
    double beat, len;
    int note;
};

// The theme, four bars over Am F C G, and its answer.
static const std::vector<Note> theme_a = {
    {0, 1.5, 76}, {1.5, 0.5, 74}, {2, 1, 72},    {3, 0.5, 71},    {3.5, 0.5, 72},
    {4, 2, 69},   {6, 1, 72},     {7, 1, 76},    {8, 1.5, 79},    {9.5, 0.5, 76},
    {10, 1, 74},  {11, 1, 72},    {12, 1.5, 74}, {13.5, 0.5, 71}, {14, 2, 67}};
static const std::vector<Note> theme_b = {{0, 1, 76},   {1, 1.5, 81},   {2.5, 0.5, 79}, {3, 1, 76},
                                          {4, 1.5, 77}, {5.5, 0.5, 76}, {6, 1, 72},     {7, 1, 69},
                                          {8, 1, 79},   {9, 1, 76},     {10, 1, 72},    {11, 1, 76},
                                          {12, 2, 74},  {14, 1, 71},    {15, 1, 74}};
// Over F and G before the cadence, then over Dm and E7 up to the leading note.
static const std::vector<Note> build = {{0, 2, 81},     {2, 1, 79},  {3, 1, 77},  {4, 1, 76},
                                        {5, 1, 74},     {6, 1, 71},  {7, 1, 74},  {8, 1.5, 81},
                                        {9.5, 0.5, 79}, {10, 1, 77}, {11, 1, 76}, {12, 1, 76},
                                        {13, 1, 71},    {14, 1, 74}, {15, 1, 80}};

static void phrase(double t0, const std::vector<Note> &notes, int transpose, double gain,
                   int &previous) {
    for (const Note &n : notes) {
        lead(t0 + n.beat * beat, n.len * beat * 0.95, n.note + transpose, previous, gain);
        previous = n.note + transpose;
    }
}

static void compose() {
    std::vector<Chord> cs = chords();
    for (size_t k = 0; k < cs.size(); k++) {
        double end = k + 1 < cs.size() ? cs[k + 1].start : length_s - 2.5;
        if (k + 1 == cs.size())
            end = cuts.ending + 6.5;
        pad(cs[k].start, end - cs[k].start, cs[k].pad, 0.034);
    }
    auto chord_at = [&](double t) {
        const Chord *found = &cs[0];
        for (const Chord &c : cs)
            if (c.start <= t + 1e-9)
                found = &c;
        return found;
    };

    // Intro: plucks opening up with the picture, a riser into the first downbeat.
    static const int arp[8] = {0, 1, 2, 3, 4, 3, 2, 1};
    const double intro = std::fmod(cuts.groove, 2.0);
    for (int s = 0;; s++) {
        double t = intro + s * beat / 4;
        if (t >= cuts.groove)
            break;
        const Chord *c = chord_at(t);
        double k = t / cuts.groove;
        pluck(t, c->pad[arp[s % 8]] + 12, 0.05 + 0.1 * k, 500 + 4000 * k * k, s % 2 ? 0.5 : -0.5);
    }
    riser(cuts.groove - 3, cuts.groove, 0.5);

    // The groove and everything after, bar by bar, from the first downbeat.
    for (double bar = cuts.groove, next; bar < cuts.ending - 1e-9; bar = next) {
        next = bar_end(bar);
        bool fill = bar == cuts.fill;
        bool drop = bar >= cuts.drop && bar < cuts.theme;
        bool cadence = bar >= cuts.cadence;
        bool theme = bar >= cuts.theme && bar < cuts.cadence;
        int beats = std::min(4, (int)std::lround((next - bar) / beat));
        for (int b = 0; b < beats; b++) {
            double t = bar + b * beat;
            if (fill) {
                break;
            }
            if (cadence) { // half time: a kick on one, the clap on three, and air
                if (b == 0)
                    kick(t, 0.95);
                if (b == 2)
                    clap(t, 0.55);
                continue;
            }
            kick(t, drop ? 0.9 : 0.8);
            hat(t + beat / 2, bar >= banner_arrives ? 0.24 : 0.16, theme);
            if (bar >= banner_arrives && (b == 1 || b == 3))
                clap(t, 0.45);
            if (theme || drop)
                for (int s = 0; s < 4; s += 2)
                    hat(t + s * beat / 4 + beat / 4, 0.11, false);
            if (drop && b == 3)
                kick(t + beat * 0.75, 0.7);
        }
        if (fill) {
            int rolls = (int)std::lround(cuts.fill_length / (beat / 4));
            for (int s = 0; s < rolls; s++)
                snare(bar + s * beat / 4, 0.15 + 0.35 * s / (double)(rolls - 1));
            riser(bar, cuts.drop, 0.35);
        }
        if (theme && next == cuts.cadence) { // the last bar of the theme builds into the cadence
            for (int s = 8; s < 16; s++)
                snare(bar + s * beat / 4, 0.12 + 0.3 * (s - 8) / 7.0);
            riser(bar, cuts.cadence, 0.3);
        }

        // Bass.
        const Chord *c = chord_at(bar + 0.01);
        if (drop) {
            bass(bar, (next - bar) - 0.05, c->root, 0.55, 0, true);
        } else if (cadence) {
            bass(bar, (next - bar) - 0.05, c->root, 0.6, 600);
        } else {
            static const int octave[8] = {0, 0, 12, 0, 0, 0, 12, 0};
            for (int e = 0; e < beats * 2; e++) {
                if (fill && e >= 4)
                    break; // silence before the drop
                bass(bar + e * beat / 2, beat / 2 * 0.8, c->root + octave[e], 0.5,
                     theme ? 1400 : 900);
            }
        }

        // Plucks in sixteenths under the theme, softly.
        if (theme || (bar >= cuts.groove && bar < cuts.fill))
            for (int s = 0; s < 16; s++)
                pluck(bar + s * beat / 4, c->pad[arp[s % 8]] + 12, theme ? 0.055 : 0.07,
                      theme ? 2500 : 1800, s % 2 ? 0.6 : -0.6);
    }
    // A crash on every cut of the picture timeline but the last, which the ending lands on, and
    // softer ones where the lead comes in.
    std::vector<std::pair<double, double>> crashes = {{banner_arrives, 0.14},
                                                      {cuts.theme + 16, 0.14}};
    for (int i = 1; i + 1 < timeline_length; i++)
        crashes.push_back({timeline[i].after / 1000.0, 0.22});
    std::sort(crashes.begin(), crashes.end());
    for (const auto &c : crashes)
        crash(c.first, c.second);

    // Lead: enters with the banner, an octave down; the theme proper from the theme's cut.
    int previous = 0;
    phrase(banner_arrives, theme_a, -12, 0.22, previous);
    phrase(cuts.fill - 2, {{0, 1, 64}, {1, 1.5, 69}, {2.5, 0.5, 67}, {3, 1, 64}}, 0, 0.22,
           previous);
    phrase(cuts.fill, {{0, 0.5, 67}, {0.5, 0.5, 69}, {1, 0.5, 71}, {1.5, 0.5, 72}, {2, 1, 74}}, 0,
           0.22, previous);
    previous = 0;
    phrase(cuts.theme, theme_a, 0, 0.3, previous);
    phrase(cuts.theme + 8, theme_b, 0, 0.3, previous);
    phrase(cuts.theme + 16, theme_a, 0, 0.3, previous);
    int below = 0;
    phrase(cuts.theme + 16, theme_a, -12, 0.13, below); // doubled an octave down the second time
    phrase(cuts.cadence - 4, build, 0, 0.32, previous);

    // The ending: the final chord with a last low note, the lead resolving on A, then bells
    // that slow down and fade.
    kick(cuts.ending, 0.7);
    bass(cuts.ending, 3.5, 33, 0.6, 500);
    lead(cuts.ending, 2.5, 81, previous, 0.3);
    const int bells[] = {76, 74, 72, 71, 72, 69};
    double t = cuts.ending + 1;
    for (int k = 0; k < 6; k++) {
        bell(t, bells[k], 0.09 * std::pow(0.85, k), k % 2 ? 0.4 : -0.4);
        t += 0.5 + 0.12 * k;
    }
    bell(t + 0.3, 57, 0.08, 0);
}

// ---- Mixing, levelling and encoding --------------------------------------------------------

static std::vector<float> mixdown() {
    Bus wet = make_bus();
    echo(delay_send, wet);
    // The echoes are reverberated a little too.
    for (size_t i = 0; i < frames; i++) {
        reverb_send.l[i] += wet.l[i] * 0.3;
        reverb_send.r[i] += wet.r[i] * 0.3;
    }
    reverb(reverb_send, wet);

    // The tonal parts duck under each kick, the classic pump.
    std::vector<double> duck(frames, 1.0);
    for (double tk : kick_times)
        for (size_t n = 0; n < at(0.35); n++) {
            size_t i = at(tk) + n;
            if (i < frames)
                duck[i] = std::min(duck[i], 1 - 0.5 * std::exp(-(double)n / rate / 0.09));
        }

    std::vector<float> out(frames * 2);
    double hl = 0, hr = 0, pl = 0, pr = 0;
    for (size_t i = 0; i < frames; i++) {
        double t = (double)i / rate;
        // The last seconds fade to silence however long the tails ring.
        double fade = t < 70 ? 1 : 0.5 + 0.5 * std::cos(M_PI * std::min(1.0, (t - 70) / 3.6));
        double l = (drums.l[i] + music.l[i] * duck[i] + wet.l[i]) * fade;
        double r = (drums.r[i] + music.r[i] * duck[i] + wet.r[i]) * fade;
        // A gentle high pass at 20 Hz keeps the sub from drifting.
        hl = 0.99715 * (hl + l - pl);
        pl = l;
        hr = 0.99715 * (hr + r - pr);
        pr = r;
        out[2 * i] = (float)hl;
        out[2 * i + 1] = (float)hr;
    }
    return out;
}

// How hard the last limiter pass worked: its lowest gain and the frames it took over 1 dB off.
static double limiter_depth;
static size_t limited_frames;

// Look-ahead peak limiter: the gain at each frame is the smallest that any frame within the
// look-ahead needs, averaged over half of it, so that it starts falling before a peak and is at
// or below the needed gain at the peak itself; then it recovers slowly.
static std::vector<float> limit(const std::vector<float> &in, double gain, double ceiling) {
    const size_t look = at(0.004), half = look / 2;
    std::vector<double> need(frames), low(frames), smooth(frames);
    for (size_t i = 0; i < frames; i++) {
        double p = std::max(std::fabs(in[2 * i]), std::fabs(in[2 * i + 1])) * gain;
        need[i] = p > ceiling ? ceiling / p : 1.0;
    }
    // Sliding minimum over i - look .. i + look, with a queue of candidate frames.
    std::vector<size_t> queue(frames);
    size_t head = 0, tail = 0, next = 0;
    for (size_t i = 0; i < frames; i++) {
        for (; next < frames && next <= i + look; next++) {
            while (tail > head && need[queue[tail - 1]] >= need[next])
                tail--;
            queue[tail++] = next;
        }
        while (queue[head] + look < i)
            head++;
        low[i] = need[queue[head]];
    }
    double sum = 0;
    for (size_t j = 0; j <= std::min(frames - 1, half); j++)
        sum += low[j];
    for (size_t i = 0; i < frames; i++) {
        size_t lo = i >= half ? i - half : 0, hi = std::min(frames - 1, i + half);
        smooth[i] = sum / (hi - lo + 1);
        if (i + half + 1 < frames)
            sum += low[i + half + 1];
        if (i >= half)
            sum -= low[i - half];
    }
    std::vector<float> out(in.size());
    double g = 1, release = 1 - std::exp(-1.0 / (0.08 * rate));
    limiter_depth = 1;
    limited_frames = 0;
    for (size_t i = 0; i < frames; i++) {
        g = std::min(smooth[i], g + (1 - g) * release);
        limiter_depth = std::min(limiter_depth, g);
        limited_frames += g < 0.891; // more than 1 dB
        out[2 * i] = (float)(in[2 * i] * gain * g);
        out[2 * i + 1] = (float)(in[2 * i + 1] * gain * g);
    }
    return out;
}

static bool write_all(FILE *f, const ogg_page &page) {
    return fwrite(page.header, 1, page.header_len, f) == (size_t)page.header_len &&
           fwrite(page.body, 1, page.body_len, f) == (size_t)page.body_len;
}

// Quality 0.5 VBR, one fixed serial number, no tags beyond the title.
static bool encode(const std::vector<float> &pcm, const std::string &path) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    vorbis_info vi;
    vorbis_info_init(&vi);
    if (vorbis_encode_init_vbr(&vi, 2, rate, 0.5f) != 0)
        return false;
    vorbis_comment vc;
    vorbis_comment_init(&vc);
    vorbis_comment_add_tag(&vc, "TITLE", "PLOVIKA");
    vorbis_dsp_state vd;
    vorbis_block vb;
    vorbis_analysis_init(&vd, &vi);
    vorbis_block_init(&vd, &vb);
    ogg_stream_state os;
    ogg_stream_init(&os, 0x504c4f56);
    ogg_packet header, comments, codebooks;
    vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
    ogg_stream_packetin(&os, &header);
    ogg_stream_packetin(&os, &comments);
    ogg_stream_packetin(&os, &codebooks);
    ogg_page page;
    bool ok = true;
    while (ogg_stream_flush(&os, &page))
        ok = ok && write_all(f, page);
    const size_t chunk = 1024;
    for (size_t pos = 0;; pos += chunk) {
        size_t n = pos < frames ? std::min(chunk, frames - pos) : 0;
        if (n == 0) {
            vorbis_analysis_wrote(&vd, 0);
        } else {
            float **buffer = vorbis_analysis_buffer(&vd, (int)n);
            for (size_t i = 0; i < n; i++) {
                buffer[0][i] = pcm[2 * (pos + i)];
                buffer[1][i] = pcm[2 * (pos + i) + 1];
            }
            vorbis_analysis_wrote(&vd, (int)n);
        }
        while (vorbis_analysis_blockout(&vd, &vb) == 1) {
            vorbis_analysis(&vb, nullptr);
            vorbis_bitrate_addblock(&vb);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&vd, &packet)) {
                ogg_stream_packetin(&os, &packet);
                while (ogg_stream_pageout(&os, &page))
                    ok = ok && write_all(f, page);
            }
        }
        if (n == 0)
            break;
    }
    while (ogg_stream_flush(&os, &page))
        ok = ok && write_all(f, page);
    ogg_stream_clear(&os);
    vorbis_block_clear(&vb);
    vorbis_dsp_clear(&vd);
    vorbis_comment_clear(&vc);
    vorbis_info_clear(&vi);
    return fclose(f) == 0 && ok;
}

// Decodes the written file back, as the player will, for its true peak level and loudness.
static bool decode(const std::string &path, std::vector<float> &pcm) {
    OggVorbis_File vf;
    if (ov_fopen(path.c_str(), &vf) != 0)
        return false;
    pcm.clear();
    int section;
    for (;;) {
        float **chan;
        long n = ov_read_float(&vf, &chan, 4096, &section);
        if (n <= 0)
            break;
        for (long i = 0; i < n; i++) {
            pcm.push_back(chan[0][i]);
            pcm.push_back(chan[1][i]);
        }
    }
    ov_clear(&vf);
    return true;
}

static double db(double x) {
    return 20 * std::log10(x);
}

// Integrated loudness after ITU-R BS.1770 (libebur128's meter), of interleaved stereo, in LUFS.
static double integrated_loudness(const std::vector<float> &pcm) {
    ebur128_state *st = ebur128_init(2, rate, EBUR128_MODE_I);
    double lufs = -HUGE_VAL;
    if (st && ebur128_add_frames_float(st, pcm.data(), pcm.size() / 2) == EBUR128_SUCCESS)
        ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    return lufs;
}

static double sample_peak(const std::vector<float> &pcm) {
    double peak = 0;
    for (float v : pcm)
        peak = std::max(peak, (double)std::fabs(v));
    return peak;
}

// The score's parts start on these cuts of the picture timeline: the groove where the banner
// begins, the drop where the strobe begins, the theme where the picture behind the tiles begins,
// the cadence where that ends, and the ending where the last banner comes. Other cuts (a section
// put in between) only get their crash. False, after a line that says why, when a row is missing
// or the parts do not fit.
static bool read_cuts() {
    struct {
        const char *key;
        bool end; // the row's end rather than its start
        double *cut;
    } const rows[] = {{"banner", false, &cuts.groove},
                      {"flash-grid", false, &cuts.drop},
                      {"flash-picture", false, &cuts.theme},
                      {"flash-picture", true, &cuts.cadence},
                      {"final-banner", false, &cuts.ending}};
    for (const auto &r : rows) {
        *r.cut = -1;
        for (int i = 0; i < timeline_length; i++)
            if (strcmp(timeline[i].key, r.key) == 0)
                *r.cut = (r.end ? timeline[i].until : timeline[i].after) / 1000.0;
        if (*r.cut < 0) {
            fprintf(stderr,
                    "make_tune: the score starts a part on the section \"%s\", and the timeline "
                    "has none: change compose() and chords() with it\n",
                    r.key);
            return false;
        }
    }
    // At least one whole bar of groove before the fill, a bar of each part, and the bells.
    int bars = (int)std::floor((cuts.drop - cuts.groove - 1.5) / 2);
    cuts.fill = cuts.groove + 2 * bars;
    cuts.fill_length = cuts.drop - cuts.fill;
    if (cuts.groove < 4 || bars < 1 || cuts.theme - cuts.drop < 2 ||
        cuts.cadence - cuts.theme < 8 || cuts.ending - cuts.cadence < 4 ||
        cuts.ending + 9.6 > length_s) {
        fprintf(stderr,
                "make_tune: the score needs the groove from 4 s on, 3.5 s of it before the drop, "
                "a bar of drop, 8 s of theme, 4 s of cadence and the ending 9.6 s before the "
                "tune's %g s; the cuts are at %g, %g, %g, %g and %g s\n",
                length_s, cuts.groove, cuts.drop, cuts.theme, cuts.cadence, cuts.ending);
        return false;
    }
    return true;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_tune <out.ogg>\n");
        return 2;
    }
    if (!read_cuts())
        return 1;
    std::string path = argv[1];
    compose();
    std::vector<float> mix = mixdown();

    // Level to the target loudness, with the limiter in the loop since it takes a little off.
    // The ceiling starts below the allowed peak for the codec's overshoot, and comes down if the
    // decoded file still exceeds it.
    double ceiling_db = peak_limit_db - 0.8;
    double gain = std::pow(10.0, (target_lufs - integrated_loudness(mix)) / 20);
    std::vector<float> decoded;
    for (int attempt = 0; attempt < 6; attempt++) {
        std::vector<float> out;
        for (int k = 0; k < 4; k++) {
            out = limit(mix, gain, std::pow(10.0, ceiling_db / 20));
            double l = integrated_loudness(out);
            gain *= std::pow(10.0, (target_lufs - l) / 20);
        }
        out = limit(mix, gain, std::pow(10.0, ceiling_db / 20));
        if (!encode(out, path) || !decode(path, decoded)) {
            fprintf(stderr, "make_tune: cannot write %s\n", path.c_str());
            return 1;
        }
        double peak = db(sample_peak(decoded));
        if (peak <= peak_limit_db - 0.1)
            break;
        ceiling_db -= peak - (peak_limit_db - 0.2);
    }
    printf("make_tune: %s: %.2f s, integrated %.2f LUFS, sample peak %.2f dBFS; the limiter "
           "took up to %.1f dB off, over 1 dB for %.1f %% of the time\n",
           path.c_str(), decoded.size() / 2.0 / rate, integrated_loudness(decoded),
           db(sample_peak(decoded)), -db(limiter_depth), 100.0 * limited_frames / frames);
    return 0;
}
