// SPDX-License-Identifier: MIT
// What every kind of sound device gets from the real program, against oggdec's PCM of the same
// tune, as a user's tools would look at it: one table of devices and spans. A device that takes
// samples at once (a WAV file, raw PCM into a file, a FIFO read at once as the OSS device, ALSA's
// file output) must hold the span bit for bit, each loop round whole from its first sample, and
// no more than the demo has played; a card that plays at its rate (a FIFO read at 44100 frames a
// second, PipeWire's sink) must play every 10 ms where the clock says, each round beginning with
// its first sample. The relative device paths are taken from where the command was started,
// which is not the data folder.
#include <gtest/gtest.h>

#include "cards.h"
#include "demo.h"
#include "pipewire.h"
#include "rig.h"
#include "tune.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const double kRate = 44100;
const size_t kFrame = 4;
const size_t kPiece = 441 * kFrame; // 10 ms

enum class Card { Wav, Raw, OssReadAtOnce, OssAtCardRate, AlsaFile, PipeWire };
enum class Span { FromTheStart, FromALaterSecond, LoopInsideTheTune, LoopPastTheTunesEnd };

struct SpanRow {
    const char *name;
    double from, to; // seconds of the tune; the tune is 4 s long
    bool loop;
    double run; // seconds a loop is left to play
};

const SpanRow span_rows[] = {
    {"FromTheStart", 0, 2, false, 0},
    {"FromALaterSecond", 1.5, 3.5, false, 0},
    {"LoopInsideTheTune", 1, 2, true, 3.4},
    // Each round: the tune's last second, then a second of silence.
    {"LoopPastTheTunesEnd", 3, 5, true, 4.6},
};

const char *card_names[] = {"Wav", "Raw", "OssReadAtOnce", "OssAtCardRate", "AlsaFile", "PipeWire"};

struct OutputCase {
    Card card;
    Span span;
};

std::string name_of(const OutputCase &c) {
    return std::string(card_names[(int)c.card]) + span_rows[(int)c.span].name;
}

std::string case_name(const testing::TestParamInfo<OutputCase> &i) {
    return name_of(i.param);
}

void PrintTo(const OutputCase &c, std::ostream *os) {
    *os << name_of(c);
}

bool takes_at_once(Card c) {
    return c != Card::OssAtCardRate && c != Card::PipeWire;
}

long frame_at(double seconds) {
    return std::lround(seconds * kRate);
}

// The span as a card would have played one round of it: the tune from `from`, and silence where
// the span runs past the tune's end.
std::string one_round(const std::string &ref, const SpanRow &s) {
    size_t from = (size_t)frame_at(s.from) * kFrame, to = (size_t)frame_at(s.to) * kFrame;
    std::string round = from < ref.size() ? ref.substr(from, to - from) : "";
    round.resize(to - from, '\0');
    return round;
}

// What a device that takes samples at once got, byte for byte.
void expect_exact(const std::string &got, const std::string &round, const SpanRow &s,
                  double ran_s) {
    if (!s.loop) {
        EXPECT_EQ(got.size(), round.size()) << "not the span's length";
        size_t same = 0;
        while (same < std::min(got.size(), round.size()) && got[same] == round[same])
            same++;
        EXPECT_EQ(same, round.size())
            << "differs from oggdec's PCM from " << same / kFrame / kRate << " s of the span on";
        return;
    }
    size_t rounds = got.size() / round.size();
    EXPECT_GE(rounds, 2u) << "fewer than two whole rounds";
    for (size_t k = 0; k < rounds; k++)
        EXPECT_TRUE(got.compare(k * round.size(), round.size(), round) == 0)
            << "round " << k << " is not the span";
    std::string tail = got.substr(rounds * round.size());
    EXPECT_TRUE(round.compare(0, tail.size(), tail) == 0) << "the last round is not the span";
    double written_s = (double)got.size() / kFrame / kRate;
    printf("%.3f s of sound in %.3f s of the demo's life\n", written_s, ran_s);
    EXPECT_LT(written_s, ran_s + 0.5) << "written faster than the demo plays";
}

// What a card that plays at its rate played, 10 ms at a time from its first sound at card time
// 0: each piece found in the round (exactly: a card in step gets the decoder's samples as they
// are) where the clock says, within 30 ms; pieces that are not found (resampled while the player
// bent the rate) are left out, but the first 20 ms of every round must be there.
void expect_on_the_clock(const std::string &played, const std::vector<double> &at_s,
                         const std::string &round, const SpanRow &s, double ran_s) {
    double span_s = s.to - s.from;
    int found = 0, pieces = 0, off = 0;
    std::vector<int> starts_found((size_t)(ran_s / span_s) + 2, 0);
    for (size_t k = 0; k * kPiece + kPiece <= played.size(); k++) {
        double t = at_s[k];
        if (!s.loop && t > span_s - 0.02)
            break;
        double expected = s.loop ? std::fmod(t, span_s) : t;
        // The silence of a round past the tune's end is no piece of the tune.
        if (expected * kRate * kFrame + kPiece > round.size() ||
            round.compare((size_t)frame_at(expected) * kFrame, kPiece, std::string(kPiece, 0)) == 0)
            continue;
        pieces++;
        size_t at = round.find(played.data() + k * kPiece, 0, kPiece);
        while (at != std::string::npos && at % kFrame)
            at = round.find(played.data() + k * kPiece, at + 1, kPiece);
        if (at == std::string::npos)
            continue;
        found++;
        double was = at / kFrame / kRate;
        if (std::fabs(was - expected) > 0.030 && off++ < 5)
            ADD_FAILURE() << "at " << t << " s of the card the span is at " << was << " s, not "
                          << expected << " s";
        if (expected < 0.020 && was < 0.020)
            starts_found[(size_t)(t / span_s + 0.5)]++;
    }
    printf("%d of %d pieces found where the clock says\n", found - off, pieces);
    EXPECT_EQ(off, 0);
    EXPECT_GT(found, pieces * 7 / 10) << "most of what was played is not the span";
    size_t rounds = s.loop ? (size_t)((ran_s - 0.5) / span_s) : 1;
    for (size_t k = 0; k < rounds && k < starts_found.size(); k++)
        EXPECT_GT(starts_found[k], 0) << "round " << k << " lost its first samples";
}

class SoundOutput : public testing::TestWithParam<OutputCase> {
  protected:
    DemoRig rig;
    std::string dir, data, ref;

    void SetUp() override {
        rig.up_xvfb(640, 480);
        if (!rig.d)
            GTEST_SKIP() << "no Xvfb";
        dir = scratch_dir("output");
        // The data folder is not where the command starts.
        data = dir + "/data";
        mkdir(data.c_str(), 0700);
        std::string pics = std::string(PLOVIKA_DEMO_DIR) + "/pictures";
        ASSERT_EQ(symlink(pics.c_str(), (data + "/pictures").c_str()), 0);
        std::string tune = make_tune(data, "yo", 2, 44100 * 4, 0.3);
        ASSERT_FALSE(tune.empty()) << "oggenc failed";
        ref = oggdec_raw(tune);
        ASSERT_EQ(ref.size(), 44100u * 4 * kFrame);
    }
    void TearDown() override {
        kill_demo(rig.demo);
        if (!dir.empty())
            remove_scratch_dir(dir);
    }
};

TEST_P(SoundOutput, TheDeviceGetsWhatACardWouldHavePlayed) {
    const OutputCase &c = GetParam();
    const SpanRow &s = span_rows[(int)c.span];
    std::vector<std::string> env;
    std::string choice;
    std::unique_ptr<PacedCard> paced;
    std::unique_ptr<FifoDrain> drain;
    PipeWireServer pw;
    switch (c.card) {
    case Card::Wav:
        choice = "wav:out.wav";
        break;
    case Card::Raw:
        choice = "raw:out.pcm";
        break;
    case Card::OssReadAtOnce:
        drain = std::make_unique<FifoDrain>(dir + "/dsp");
        choice = "oss:dsp";
        break;
    case Card::OssAtCardRate:
        paced = std::make_unique<PacedCard>(dir + "/dsp", kRate);
        choice = "oss:dsp";
        break;
    case Card::AlsaFile:
        env = {"HOME=" + alsa_file_home(dir, dir + "/alsa.raw"), "XDG_CONFIG_HOME="};
        choice = "alsa";
        break;
    case Card::PipeWire: {
        std::string why;
        if (!pipewire_installed(&why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(start_pipewire_server(pw, &why)) << why;
        // No --sound: with a sound server running, it comes first.
        env = pw.client_env;
        break;
    }
    }
    std::vector<std::string> argv = {PLOVIKA_BINARY, "--windowed", "--data", data};
    if (!choice.empty())
        argv.insert(argv.end(), {"--sound", choice});
    char from[32], to[32];
    snprintf(from, sizeof from, "%g", s.from);
    snprintf(to, sizeof to, "%g", s.to);
    argv.insert(argv.end(), {"--from", from, "--to", to});
    if (s.loop)
        argv.push_back("--loop");
    auto t0 = std::chrono::steady_clock::now();
    rig.demo = start_demo(rig.server.display, dir, env, argv);
    double ran_s = 0, lived_s = 0;
    if (s.loop) {
        std::this_thread::sleep_for(std::chrono::milliseconds((int)(s.run * 1000)));
        // On a loaded machine the demo's start (the window, the context, the pictures) takes
        // longer than the run leaves for it: a device that takes samples at once is given, as
        // the load allows, until it holds the two whole rounds that the run is for.
        if (takes_at_once(c.card)) {
            size_t want = 2 * one_round(ref, s).size() + (c.card == Card::Wav ? 80 : 0);
            auto size_of = [&](const std::string &path) {
                struct stat st;
                return stat(path.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
            };
            wait_until(
                [&] {
                    size_t got = c.card == Card::Wav        ? size_of(dir + "/out.wav")
                                 : c.card == Card::Raw      ? size_of(dir + "/out.pcm")
                                 : c.card == Card::AlsaFile ? size_of(dir + "/alsa.raw")
                                                            : drain->so_far().size();
                    return got >= want;
                },
                5);
        }
        EXPECT_FALSE(wait_demo(rig.demo, 0)) << "the loop ended: " << read_file(rig.demo.err_path);
        ran_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        kill(rig.demo.pid, SIGTERM);
        ASSERT_TRUE(wait_group_gone(rig.demo, 10));
        // The player writes on while the request reaches it, which on a loaded machine takes a
        // while: what it may have written is bounded by the time it lived.
        lived_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } else {
        ASSERT_TRUE(wait_demo(rig.demo, 20)) << "the demo went on past --to";
        EXPECT_TRUE(exited_with(rig.demo.status, 0))
            << rig.demo.status << ": " << read_file(rig.demo.err_path);
        ASSERT_TRUE(wait_group_gone(rig.demo, 10));
        ran_s = lived_s = s.to - s.from;
    }
    // Where the command started: none of it may land in the data folder.
    auto there = [&](const char *name) { return access((data + name).c_str(), F_OK) == 0; };
    EXPECT_FALSE(there("/out.wav") || there("/out.pcm") || there("/dsp"))
        << "a relative device path was taken from the data folder";
    std::string round = one_round(ref, s);
    if (takes_at_once(c.card)) {
        std::string got = c.card == Card::Wav   ? read_file(dir + "/out.wav")
                          : c.card == Card::Raw ? read_file(dir + "/out.pcm")
                          : drain               ? drain->finish()
                                                : read_file(dir + "/alsa.raw");
        if (c.card == Card::Wav) {
            ASSERT_GE(got.size(), 80u) << "no WAV header";
            got = got.substr(80);
        }
        expect_exact(got, round, s, lived_s);
        return;
    }
    // What a card that plays at its rate played, from its first sound, with the time of each
    // piece on the card's own clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    std::string played;
    std::vector<double> at_s;
    if (paced) {
        Played p = paced->so_far();
        played = p.bytes;
        double first = p.when(0, kRate);
        for (size_t k = 0; k * kPiece < played.size(); k++)
            at_s.push_back((p.when(k * kPiece, kRate) - first) / 1000);
    } else {
        std::string rec = pw.recorded();
        size_t first = first_sound(rec);
        ASSERT_NE(first, std::string::npos) << "nothing reached the sink";
        played = rec.substr(first * kFrame);
        for (size_t k = 0; k * kPiece < played.size(); k++)
            at_s.push_back(k * 0.01);
    }
    ASSERT_GT(played.size(), kPiece * 50) << "hardly anything was played";
    expect_on_the_clock(played, at_s, round, s, ran_s);
}

std::vector<OutputCase> every_case() {
    std::vector<OutputCase> all;
    for (int c = 0; c <= (int)Card::PipeWire; c++)
        for (int s = 0; s <= (int)Span::LoopPastTheTunesEnd; s++)
            all.push_back({(Card)c, (Span)s});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Devices, SoundOutput, testing::ValuesIn(every_case()), case_name);

} // namespace
