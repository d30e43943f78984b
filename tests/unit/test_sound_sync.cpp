// SPDX-License-Identifier: MIT
// The sound kept in step with the demo clock, measured from outside: the player plays a tune of
// noise (no two moments alike) into a card, and every tenth of a second the test finds where in
// the decoder's own PCM the card's samples come from and when the card played them, against
// where the clock (started at the first sample, as the demo's is) says the tune should be. The
// card is the tests' FIFO read at a rate of the test's own (on time, 0.2 % or 0.5 % off), or a
// private PipeWire server; the stalls are a SIGSTOP of the player or of the sound server.
#include <gtest/gtest.h>

#include "cards.h"
#include "pipewire.h"
#include "proc.h"
#include "sound.h"
#include "status.h"
#include "tune.h"
#include "vorbis.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A tune of noise, seconds long, and its PCM as oggdec decodes it. Below 1.5 kHz, so that the
// card's samples still match the tune's at a fraction of a sample's offset, which is where a
// rate bent by the player puts them.
std::string noise_tune(const std::string &dir, double seconds, std::string *pcm) {
    std::string wav = dir + "/noise.wav", ogg = dir + "/noise.ogg";
    if (run({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth",
             std::to_string(seconds), "whitenoise", "lowpass", "1500", "vol", "0.9"})
                .status != 0 ||
        run({"oggenc", "-Q", "-o", ogg, wav}).status != 0)
        return "";
    *pcm = oggdec_raw(ogg);
    return ogg;
}

// The left channel of 16-bit stereo PCM.
std::vector<float> left_of(const std::string &pcm) {
    std::vector<float> l(pcm.size() / 4);
    for (size_t i = 0; i < l.size(); i++)
        l[i] = (float)(int16_t)((unsigned char)pcm[4 * i] | (unsigned char)pcm[4 * i + 1] << 8);
    return l;
}

// The frame of `ref` where `window` matches best, searched in [from, to); -1 when nothing
// matches well (a normalised correlation under 0.8).
long find_in(const std::vector<float> &ref, const float *window, size_t n, long from, long to) {
    double energy = 0;
    for (size_t i = 0; i < n; i++)
        energy += (double)window[i] * window[i];
    if (energy == 0)
        return -1;
    from = std::max(0L, from);
    to = std::min((long)(ref.size() - n), to);
    long best = -1;
    double best_score = 0.8;
    for (long lag = from; lag < to; lag++) {
        double dot = 0, e = 0;
        for (size_t i = 0; i < n; i++) {
            dot += (double)window[i] * ref[lag + i];
            e += (double)ref[lag + i] * ref[lag + i];
        }
        double score = e > 0 ? dot / std::sqrt(energy * e) : 0;
        if (score > best_score) {
            best_score = score;
            best = lag;
        }
    }
    return best;
}

// The error of the sound against the clock, every 100 ms of what was played: (ms since the
// first sample, tune position less what the clock said, in ms).
std::vector<std::pair<double, double>> errors(const std::string &bytes,
                                              const std::function<double(size_t)> &played_at,
                                              double origin, const std::vector<float> &ref) {
    std::vector<float> got = left_of(bytes);
    std::vector<std::pair<double, double>> out;
    const size_t n = 1024;
    long expect = 0;
    for (size_t f = 0; f + n < got.size(); f += 4410) {
        // Close to where the last one was; anywhere when the sound jumped.
        long at = find_in(ref, &got[f], n, expect - 2205, expect + 2205);
        if (at < 0)
            at = find_in(ref, &got[f], n, (long)f - 44100 * 4, (long)f + 44100 * 4);
        if (at < 0)
            continue; // silence (an underrun) or the edge of a jump
        double played = played_at(f);
        out.push_back({played - origin, at / 44.1 - (played - origin)});
        expect = at + 4410;
    }
    return out;
}

// The largest |error| from `after` ms on.
double worst_after(const std::vector<std::pair<double, double>> &e, double after) {
    double worst = 0;
    for (auto [t, err] : e)
        if (t >= after)
            worst = std::max(worst, std::fabs(err));
    return worst;
}

// How long after `end` (ms since the first sample) the errors came within `bound` ms for good:
// the time of the first measurement from which on all are; -1 if they never do.
double back_within(const std::vector<std::pair<double, double>> &e, double end, double bound) {
    double from = end;
    for (auto [t, err] : e)
        if (std::fabs(err) > bound)
            from = std::max(from, t + 1);
    for (auto [t, err] : e)
        if (t >= from)
            return t - end;
    return -1;
}

void print_errors(const char *what, const std::vector<std::pair<double, double>> &e) {
    printf("%s:", what);
    for (size_t i = 0; i < e.size(); i += 5)
        printf(" %.1f:%+.1f", e[i].first / 1000, e[i].second);
    printf("\n");
}

// The player in a child: the clock starts at its first sample (the record comes back through
// *playing); it stops when *stop is closed.
pid_t start_player(const std::string &tune, const char *sound, const char *path,
                   const std::vector<std::string> &env, int *playing, int *stop) {
    int p[2], s[2];
    if (pipe(p) != 0 || pipe(s) != 0)
        return -1;
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        close(s[1]);
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        music_path = tune.c_str();
        sound_select(sound, path);
        music_playing_fd = p[1];
        music_stop_fd = s[0];
        // A sound server's clients play at real-time priority (rtkit), as the card does here: a
        // loaded machine must not keep the player off the processor longer than the card waits.
        keep_pace_as_a_card();
        _exit(t_play_music());
    }
    close(p[1]);
    close(s[0]);
    *playing = p[0];
    *stop = s[1];
    return child;
}

// The clock's start, as the player says it.
double first_sample(int playing) {
    long long ms = -1;
    struct pollfd p = {playing, POLLIN, 0};
    if (poll(&p, 1, 5000) > 0 && read(playing, &ms, sizeof ms) != sizeof ms)
        ms = -1;
    close(playing);
    return (double)ms;
}

struct CardCase {
    const char *name;
    double drift;    // the card's clock against the true one: 0.005 is 0.5 % fast
    double stall_at; // s since the first sample at which the player is stopped for 2 s; 0: none
    double seconds;  // of tune
    double skip_ms;  // at stall_at the card drops this much of what it holds instead
};

// Within 20 ms all along (times the load per core, where that is over 1), or, after a stall,
// back within 30 ms in 1.5 s and staying so.
void expect_in_step(const CardCase &c, const std::vector<std::pair<double, double>> &e) {
    print_errors(c.name, e);
    if (c.stall_at > 0) {
        double back = back_within(e, (c.stall_at + (c.skip_ms > 0 ? 0 : 2)) * 1000, 30);
        printf("%s: back within 30 ms %.0f ms after the stall\n", c.name, back);
        testing::Test::RecordProperty("back_ms", std::to_string(back));
        EXPECT_GE(back, 0) << "never back in step";
        EXPECT_LT(back, 1500) << "not back in step within 1.5 s";
    } else {
        printf("%s: worst %.1f ms\n", c.name, worst_after(e, 0));
        testing::Test::RecordProperty("worst_ms", std::to_string(worst_after(e, 0)));
        EXPECT_LT(worst_after(e, 0), 20 * load_scale())
            << "the sound drifted from the clock (load per core " << load_scale() << ")";
    }
}

void PrintTo(const CardCase &c, std::ostream *os) {
    *os << c.name;
}

class PacedFifo : public testing::TestWithParam<CardCase> {};

TEST_P(PacedFifo, TheSoundStaysWithTheClock) {
    const CardCase &c = GetParam();
    ScratchDir scratch{"sync"};
    std::string pcm;
    std::string tune = noise_tune(scratch.path, c.seconds, &pcm);
    ASSERT_FALSE(tune.empty()) << "sox or oggenc failed";
    std::vector<float> ref = left_of(pcm);
    PacedCard card(scratch.path + "/dsp", 44100 * (1 + c.drift));
    int playing = -1, stop = -1;
    pid_t child = start_player(tune, "oss", card.path.c_str(), {}, &playing, &stop);
    ASSERT_GT(child, 0);
    double origin = first_sample(playing);
    ASSERT_GT(origin, 0) << "the player did not date its first sample";
    if (c.stall_at > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds((int)(c.stall_at * 1000)));
        if (c.skip_ms > 0) {
            card.skip = (long long)(c.skip_ms * 44.1);
        } else {
            kill(child, SIGSTOP);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            kill(child, SIGCONT);
        }
    }
    int status = wait_exit(child, c.seconds + 10);
    close(stop);
    EXPECT_TRUE(exited_with(status, 0)) << status;
    // What the FIFO still held has been played by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Played played = card.so_far();
    std::vector<std::pair<double, double>> e = errors(
        played.bytes, [&](size_t f) { return played.when(f * 4, card.rate); }, origin, ref);
    ASSERT_GT(e.size(), c.seconds * 5) << "too little of the tune was found in what was played";
    expect_in_step(c, e);
}

INSTANTIATE_TEST_SUITE_P(Cards, PacedFifo,
                         // Left alone, 0.5 % is 50 ms over 10 s; a stall stays 2 s behind. A
                         // card that drops 70 ms is out of step, yet too close for a stall's
                         // 2 s: bent back at 1 % it would take 4 s to be in step again.
                         testing::Values(CardCase{"OnTime", 0, 0, 6, 0},
                                         CardCase{"TwoPerMilleFast", 0.002, 0, 10, 0},
                                         CardCase{"HalfAPercentFast", 0.005, 0, 10, 0},
                                         CardCase{"HalfAPercentSlow", -0.005, 0, 10, 0},
                                         CardCase{"PlayerStoppedFor2s", 0, 3, 8, 0},
                                         CardCase{"CardDropped70ms", 0, 3, 8, 70}),
                         [](const testing::TestParamInfo<CardCase> &i) { return i.param.name; });

// A pause, as the preview's Space gives it, on a card that holds a FIFO's worth (0.37 s): the
// card stops within 30 ms of the pause record, and the resume goes on from the sample heard last,
// repeating nothing. Records come as one byte ('p' pause, 'r' resume, 's' stop) and the clock's
// origin they set.
int pause_record(int fd) {
    char c = 0;
    long long origin = 0;
    if (read(fd, &c, 1) != 1 || c == 's' || read(fd, &origin, sizeof origin) != sizeof origin)
        return MUSIC_STOPPED;
    t_follow_clock(origin, c == 'p');
    return 0;
}

TEST(PausedCard, StopsAtTheKeyAndGoesOnFromTheSampleHeard) {
    ScratchDir scratch{"pause"};
    std::string pcm;
    std::string tune = noise_tune(scratch.path, 6, &pcm);
    ASSERT_FALSE(tune.empty()) << "sox or oggenc failed";
    PacedCard card(scratch.path + "/dsp", 44100);
    int p[2], s[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(pipe(s), 0);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        close(s[1]);
        music_path = tune.c_str();
        sound_select("oss", card.path.c_str());
        music_playing_fd = p[1];
        music_stop_fd = s[0];
        music_control = pause_record;
        _exit(t_play_music());
    }
    close(p[1]);
    close(s[0]);
    double origin = first_sample(p[0]);
    ASSERT_GT(origin, 0) << "the player did not date its first sample";
    auto send = [&](char c, long long o) {
        char rec[1 + sizeof o];
        rec[0] = c;
        memcpy(rec + 1, &o, sizeof o);
        ASSERT_EQ(write(s[1], rec, sizeof rec), (ssize_t)sizeof rec);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double paused_at = now_ms();
    send('p', (long long)origin);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    double held = paused_at - origin;
    send('r', (long long)(now_ms() - held));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    send('s', 0);
    int status = wait_exit(child, 5);
    close(s[1]);
    EXPECT_TRUE(exited_with(status, MUSIC_STOPPED)) << status;
    Played played = card.so_far();
    // The gap: the piece after which the card found nothing for more than 100 ms.
    size_t gap = 0;
    for (size_t i = 1; i < played.at.size(); i++) {
        double ends = played.at[i - 1].second +
                      (played.at[i].first - played.at[i - 1].first) / 4.0 * 1000 / 44100;
        if (played.at[i].second - ends > 100) {
            gap = i;
            break;
        }
    }
    ASSERT_GT(gap, 0u) << "the card never stopped";
    size_t last = played.at[gap].first; // bytes before the gap
    // The end of the last frame before the gap.
    double stopped_at = played.when(last - 4, 44100) + 1000 / 44100.0;
    printf("the card stopped %.1f ms after the pause record\n", stopped_at - paused_at);
    EXPECT_LT(stopped_at - paused_at, 30 * time_scale()) << "what the card held played on";
    std::vector<float> ref = left_of(pcm), got = left_of(played.bytes);
    const size_t n = 1024;
    ASSERT_GT(got.size(), last / 4 + n);
    long before = find_in(ref, &got[last / 4 - n], n, 0, (long)ref.size());
    long after = find_in(ref, &got[last / 4], n, 0, (long)ref.size());
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    double step_ms = (after - (before + (long)n)) / 44.1;
    printf("the resume went on %+.1f ms from the sample heard last\n", step_ms);
    EXPECT_GE(step_ms, -1) << "the resume repeated what was heard";
    EXPECT_LE(step_ms, 30) << "the resume skipped what was never heard";
}

// Through ALSA into the private PipeWire server, whose sink writes each cycle as it plays it.
// The graph runs on the machine's own clock, so the stalls are what is tried here: the player,
// and the sound server itself, stopped for 2 s.
struct ServerCase {
    const char *name;
    bool stop_server; // else the player
    double stall_at;  // 0: no stall
};

void PrintTo(const ServerCase &c, std::ostream *os) {
    *os << c.name;
}

class ThroughPipeWire : public testing::TestWithParam<ServerCase> {};

TEST_P(ThroughPipeWire, TheSoundStaysWithTheClock) {
    const ServerCase &c = GetParam();
    PipeWireServer pw;
    std::string why;
    if (!pipewire_installed(&why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(start_pipewire_server(pw, &why)) << why;
    std::string pcm;
    double seconds = 8;
    std::string tune = noise_tune(pw.dir, seconds, &pcm);
    ASSERT_FALSE(tune.empty()) << "sox or oggenc failed";
    std::vector<float> ref = left_of(pcm);
    int playing = -1, stop = -1;
    pid_t child = start_player(tune, "alsa", nullptr, pw.client_env, &playing, &stop);
    ASSERT_GT(child, 0);
    double origin = first_sample(playing);
    ASSERT_GT(origin, 0) << "the player did not date its first sample";
    if (c.stall_at > 0) {
        pid_t stopped = c.stop_server ? pw.daemon : child;
        std::this_thread::sleep_for(std::chrono::milliseconds((int)(c.stall_at * 1000)));
        kill(stopped, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        kill(stopped, SIGCONT);
    }
    int status = wait_exit(child, seconds + 10);
    close(stop);
    EXPECT_TRUE(exited_with(status, 0)) << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string bytes = pw.recorded();
    std::vector<std::pair<double, double>> e = errors(
        bytes, [&](size_t f) { return pw.played_ms(f); }, origin, ref);
    ASSERT_GT(e.size(), seconds * 4) << "too little of the tune was found in what was played";
    expect_in_step(CardCase{c.name, 0, c.stall_at, seconds, 0}, e);
}

INSTANTIATE_TEST_SUITE_P(Stalls, ThroughPipeWire,
                         testing::Values(ServerCase{"Steady", false, 0},
                                         ServerCase{"PlayerStoppedFor2s", false, 3},
                                         ServerCase{"ServerStoppedFor2s", true, 3}),
                         [](const testing::TestParamInfo<ServerCase> &i) { return i.param.name; });

} // namespace
