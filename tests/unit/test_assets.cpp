// SPDX-License-Identifier: MIT
// The demo's generated pictures and tune: the generators repeat themselves byte for byte, the
// pictures carry nothing that would change their colours in the loader, and the tune has the
// format, length, level and shape the demo's timeline expects.
#include <gtest/gtest.h>

#include "main.h"
#include "proc.h"
#include "sound.h"
#include "status.h"
#include "vorbis.h"

#include <ebur128.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const double rate = 44100;

// Runs the commands side by side and gives each one's exit status (-1 for anything else).
std::vector<int> run_all(const std::vector<std::vector<std::string>> &commands) {
    std::vector<pid_t> children;
    for (const std::vector<std::string> &args : commands) {
        ProcSpec cmd;
        cmd.argv = args;
        // The generators report on stdout; keep the test log to the test's own lines.
        cmd.err_fd = 2;
        children.push_back(spawn(cmd));
    }
    std::vector<int> statuses;
    for (pid_t child : children) {
        int status = child > 0 ? wait_exit(child, 240) : -1;
        statuses.push_back(status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return statuses;
}

const fs::path demo_dir = PLOVIKA_DEMO_DIR;

// The tune as the player gets it: 16-bit signed little-endian stereo from ov_read.
struct Decoded {
    long rate = 0;
    int channels = 0;
    ogg_int64_t pcm_total = 0;
    double time_total = 0;
    std::vector<int16_t> samples;
};

Decoded decode(const fs::path &p) {
    Decoded d;
    OggVorbis_File vf;
    if (ov_fopen(p.c_str(), &vf) != 0)
        return d;
    vorbis_info *vi = ov_info(&vf, -1);
    d.rate = vi->rate;
    d.channels = vi->channels;
    d.pcm_total = ov_pcm_total(&vf, -1);
    d.time_total = ov_time_total(&vf, -1);
    char buf[4096];
    int section;
    long n;
    while ((n = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &section)) > 0) {
        const unsigned char *b = (const unsigned char *)buf;
        for (long i = 0; i + 1 < n; i += 2)
            d.samples.push_back((int16_t)(b[i] | (b[i + 1] << 8)));
    }
    ov_clear(&vf);
    return d;
}

const Decoded &tune() {
    static Decoded d = decode(demo_dir / "yo.ogg");
    return d;
}

// Loudness after ITU-R BS.1770, read by libebur128's meter: integrated over `frames` stereo
// frames, in LUFS.
double integrated_loudness(const float *pcm, size_t frames) {
    ebur128_state *st = ebur128_init(2, (unsigned long)rate, EBUR128_MODE_I);
    double lufs = NAN;
    if (st && ebur128_add_frames_float(st, pcm, frames) == EBUR128_SUCCESS)
        ebur128_loudness_global(st, &lufs);
    ebur128_destroy(&st);
    return lufs;
}

// The momentary loudness (400 ms windows) every 100 ms: entry k is the window that starts at
// k / 10 s.
std::vector<double> momentary_loudness(const std::vector<float> &pcm) {
    std::vector<double> out;
    ebur128_state *st = ebur128_init(2, (unsigned long)rate, EBUR128_MODE_M);
    const size_t step = size_t(rate / 10);
    for (size_t at = 0; st && at + step <= pcm.size() / 2; at += step) {
        double lufs = NAN;
        if (ebur128_add_frames_float(st, pcm.data() + 2 * at, step) != EBUR128_SUCCESS)
            break;
        if (at + step >= 4 * step && ebur128_loudness_momentary(st, &lufs) == EBUR128_SUCCESS)
            out.push_back(lufs);
    }
    ebur128_destroy(&st);
    return out;
}

std::vector<float> as_float(const std::vector<int16_t> &s) {
    std::vector<float> f(s.size());
    for (size_t i = 0; i < s.size(); i++)
        f[i] = s[i] / 32768.0f;
    return f;
}

} // namespace

// ---- Generators ----------------------------------------------------------------------------

TEST(Generators, PicturesAreTheSameBytesOnEveryRun) {
    ScratchDir a("assets"), b("assets");
    ASSERT_EQ(run_all({{MAKE_PICTURES, a.path, DEJAVU_SANS_BOLD, DEJAVU_SANS},
                       {MAKE_PICTURES, b.path, DEJAVU_SANS_BOLD, DEJAVU_SANS}}),
              (std::vector<int>{0, 0}));
    for (int i = 0; i < picture_count; i++) {
        std::string file = pictures[i].path;
        std::string first = read_file(a.path + "/" + file);
        EXPECT_FALSE(first.empty()) << file;
        EXPECT_TRUE(first == read_file(b.path + "/" + file)) << file << " differs between two runs";
        EXPECT_TRUE(first == read_file(demo_dir / file)) << file << " differs from the build's";
    }
}

TEST(Generators, TuneIsTheSameBytesOnEveryRun) {
    ScratchDir a("assets"), b("assets");
    ASSERT_EQ(run_all({{MAKE_TUNE, a.path + "/yo.ogg"}, {MAKE_TUNE, b.path + "/yo.ogg"}}),
              (std::vector<int>{0, 0}));
    std::string first = read_file(a.path + "/yo.ogg");
    EXPECT_GT(first.size(), 100000u);
    EXPECT_TRUE(first == read_file(b.path + "/yo.ogg")) << "yo.ogg differs between two runs";
    EXPECT_TRUE(first == read_file(demo_dir / "yo.ogg")) << "yo.ogg differs from the build's";
}

// ---- Pictures ------------------------------------------------------------------------------

// A time stamp would change the bytes from build to build; a gAMA, sRGB, iCCP or cHRM chunk
// would have the loader re-map the colours (it applies the file gamma against a screen gamma of
// 1). So only the header, the image data and the end belong in the files.
TEST(Pictures, HoldOnlyHeaderDataAndEndChunks) {
    for (int i = 0; i < picture_count; i++) {
        std::string file = pictures[i].path;
        std::string png = read_file(demo_dir / file);
        ASSERT_GT(png.size(), 8u) << file;
        ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << file;
        std::vector<std::string> kinds;
        for (size_t pos = 8; pos + 8 <= png.size();) {
            const unsigned char *p = (const unsigned char *)png.data() + pos;
            uint32_t len = (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
            std::string kind = png.substr(pos + 4, 4);
            if (kinds.empty() || kinds.back() != kind)
                kinds.push_back(kind);
            pos += 12 + len;
        }
        EXPECT_EQ(kinds, (std::vector<std::string>{"IHDR", "IDAT", "IEND"})) << file;
        // IHDR: 8 bits per sample, so the byte uploads show them right.
        EXPECT_EQ((unsigned char)png[24], 8) << file;
    }
}

// ---- The tune ------------------------------------------------------------------------------

TEST(Tune, DecodesAsThePlayerExpects) {
    const Decoded &d = tune();
    EXPECT_EQ(d.rate, 44100);
    EXPECT_EQ(d.channels, 2);
    // 74 s: past the final picture at 64 s with room for the ending, at least 70 s.
    EXPECT_EQ(d.pcm_total, 74 * 44100);
    EXPECT_DOUBLE_EQ(d.time_total, 74.0);
    EXPECT_EQ(d.samples.size(), size_t(74 * 44100 * 2));
}

// The demo's own player, in a child as in the demo, into a plain file through the raw device
// (the OSS device refuses a regular file): it plays the whole tune to its end and ends with
// status 0, and the file gets the stream's every frame as 16-bit stereo.
TEST(Tune, PlaysToTheEndThroughTheDemosPlayer) {
    ScratchDir dir("assets");
    fs::path device = fs::path(dir.path) / "dsp";
    std::ofstream(device).close(); // the player opens it write-only, without creating it
    std::string music = (demo_dir / "yo.ogg").string(), dsp = device.string();
    pid_t child = fork();
    if (child == 0) {
        if (!freopen("/dev/null", "w", stdout))
            _exit(126);
        music_path = music.c_str();
        sound_select("raw", dsp.c_str());
        _exit(t_play_music());
    }
    int status = wait_exit(child, 120);
    EXPECT_TRUE(exited_with(status, 0)) << "wait status " << status;
    std::string played = read_file(device);
    EXPECT_EQ(played.size(), size_t(74 * 44100 * 4));
    const std::vector<int16_t> &s = tune().samples;
    ASSERT_EQ(s.size() * 2, size_t(74 * 44100 * 4));
    std::string expected;
    for (int16_t v : s) {
        expected.push_back((char)(v & 0xff));
        expected.push_back((char)((v >> 8) & 0xff));
    }
    EXPECT_TRUE(played == expected) << "the player's PCM differs from the stream's";
}

TEST(Tune, PeakAndLoudnessWithinBounds) {
    const Decoded &d = tune();
    ASSERT_FALSE(d.samples.empty());
    int peak = 0;
    for (int16_t s : d.samples)
        peak = std::max(peak, std::abs((int)s));
    // At most -1 dBFS, which also keeps every sample clear of the 16-bit limits.
    EXPECT_LE(peak, (int)std::floor(32768 * std::pow(10.0, -1.0 / 20)));
    EXPECT_GT(peak, 32768 / 4) << "far too quiet for its loudness";
    std::vector<float> f = as_float(d.samples);
    EXPECT_NEAR(integrated_loudness(f.data(), f.size() / 2), -14.0, 1.0);
}

namespace {

// Energy in octave bands from 63 Hz to 8 kHz over [from, to) seconds, in dB.
std::vector<double> octave_bands(const std::vector<float> &s, double from, double to) {
    std::vector<double> out;
    for (double centre = 62.5; centre <= 8000; centre *= 2) {
        // A band pass of one octave (constant peak gain biquad).
        double w = 2 * M_PI * centre / rate, q = M_SQRT2;
        double alpha = std::sin(w) / (2 * q), a0 = 1 + alpha;
        double b0 = alpha / a0, b2 = -alpha / a0, a1 = -2 * std::cos(w) / a0, a2 = (1 - alpha) / a0;
        double energy = 0;
        size_t lo = (size_t)((from - 0.5) * rate), start = (size_t)(from * rate),
               end = (size_t)(to * rate);
        for (int c = 0; c < 2; c++) {
            double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
            for (size_t i = lo; i < end; i++) {
                double x = s[2 * i + c];
                double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = y;
                if (i >= start)
                    energy += y * y;
            }
        }
        out.push_back(10 * std::log10(energy / (end - start) + 1e-12));
    }
    return out;
}

// How different the second before `t` sounds from the second after it: the mean of the bands'
// level differences.
double novelty(const std::vector<float> &s, double t) {
    std::vector<double> before = octave_bands(s, t - 1, t), after = octave_bands(s, t, t + 1);
    double sum = 0;
    for (size_t k = 0; k < before.size(); k++)
        sum += std::fabs(after[k] - before[k]);
    return sum / before.size();
}

} // namespace

// The time `offset` seconds into the section with this key, from the program's table.
static double into_section(const char *key, double offset) {
    for (int i = 0; i < timeline_length; i++)
        if (std::string(timeline[i].key) == key)
            return timeline[i].after / 1000.0 + offset;
    ADD_FAILURE() << "no section " << key << " in the timeline";
    return 0;
}

// Each cut of the picture timeline (the program's own table) is a change in the music that stands
// out from the ordinary bar lines (chord changes) inside the sections: those 4 s and 12 s into
// the groove and 4, 12 and 20 s into the theme, which the score places from the cuts as well.
TEST(Tune, ChangesLandOnTheCuts) {
    std::vector<float> f = as_float(tune().samples);
    ASSERT_EQ(f.size(), size_t(74 * 44100 * 2));
    double ordinary = 0;
    for (double bar :
         {into_section("banner", 4), into_section("banner", 12), into_section("flash-picture", 4),
          into_section("flash-picture", 12), into_section("flash-picture", 20)}) {
        for (int i = 1; i < timeline_length; i++)
            ASSERT_GT(std::fabs(bar - timeline[i].after / 1000.0), 2.0)
                << "the bar line at " << bar << " s is no longer inside a section";
        ordinary = std::max(ordinary, novelty(f, bar));
    }
    for (int i = 1; i < timeline_length; i++) {
        double cut = timeline[i].after / 1000.0;
        EXPECT_GT(novelty(f, cut), ordinary) << "no change at " << cut << " s";
    }
}

// The intro rises from silence with the picture's fade-in, and the tune ends gracefully: it
// dies away after the final picture instead of stopping short.
TEST(Tune, RisesFromSilenceAndDiesAway) {
    std::vector<float> f = as_float(tune().samples);
    ASSERT_EQ(f.size(), size_t(74 * 44100 * 2));
    std::vector<double> blocks = momentary_loudness(f);
    auto at = [&](double t) { return blocks[(size_t)std::lround(t * 10)]; }; // one every 100 ms
    // The theme's section, the full band.
    double theme = into_section("flash-picture", 0), cadence = into_section("final", 0);
    double body =
        integrated_loudness(f.data() + 2 * size_t(theme * rate), size_t((cadence - theme) * rate));
    double ending = into_section("final-banner", 0);
    EXPECT_LT(at(0.0), body - 30) << "starts loud";
    EXPECT_LT(at(2.0), at(4.5)) << "the intro does not swell";
    EXPECT_LT(at(ending + 5), body - 10) << "still loud five seconds after the final picture";
    EXPECT_LT(at(ending + 8), at(ending + 5) - 10) << "does not die away";
    double tail = 0;
    for (size_t i = f.size() - 2 * size_t(0.5 * rate); i < f.size(); i++)
        tail = std::max(tail, (double)std::fabs(f[i]));
    EXPECT_LT(tail, std::pow(10.0, -60.0 / 20)) << "the last half second is not silent";
}
