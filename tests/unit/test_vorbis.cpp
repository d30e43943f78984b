// SPDX-License-Identifier: MIT
// The music player against an independent decoder: tunes are made here (a generated WAV through
// oggenc), the player runs in a forked child or as a program of its own under strace and writes
// into a FIFO, a plain file, a pseudo-terminal or ALSA's file plugin; what it wrote must be, bit
// for bit, what `oggdec -R` makes of the same file.
#include <gtest/gtest.h>

#include <ogg/ogg.h>

#include "sound.h"
#include "sound_oss.h"
#include "cards.h"
#include "player_child.h"
#include "status.h"
#include "strace.h"
#include "tune.h"
#include "util.h"
#include "vorbis.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/soundcard.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The Ogg pages of a file, as (offset, length).
std::vector<std::pair<size_t, size_t>> ogg_pages(const std::string &bytes) {
    std::vector<std::pair<size_t, size_t>> pages;
    size_t i = 0;
    while (i + 27 <= bytes.size() && bytes.compare(i, 4, "OggS") == 0) {
        size_t nseg = (unsigned char)bytes[i + 26], len = 27 + nseg;
        for (size_t s = 0; s < nseg; s++)
            len += (unsigned char)bytes[i + 27 + s];
        pages.push_back({i, len});
        i += len;
    }
    return pages;
}

// One Ogg page holding one packet of fewer than 255 bytes, with libogg's checksum.
std::string one_page(int flags, uint32_t serial, uint32_t seq, const std::string &packet) {
    auto le = [](uint64_t v, int n) {
        std::string s;
        for (int i = 0; i < n; i++)
            s.push_back((char)((v >> (8 * i)) & 0xff));
        return s;
    };
    std::string header = "OggS" + le(0, 1) + le(flags, 1) + le(0, 8) + le(serial, 4) + le(seq, 4) +
                         le(0, 4) + le(1, 1) + le(packet.size(), 1);
    std::string body = packet;
    ::ogg_page page = {(unsigned char *)header.data(), (long)header.size(),
                       (unsigned char *)body.data(), (long)body.size()};
    ogg_page_checksum_set(&page);
    return header + body;
}

// What the device gets of a decoded mono tune: each sample on both sides.
std::string both_sides(const std::string &mono) {
    std::string stereo;
    for (size_t i = 0; i + 1 < mono.size(); i += 2)
        stereo += mono.substr(i, 2) + mono.substr(i, 2);
    return stereo;
}

// The device: a regular file (through the raw device: the OSS device takes device nodes and
// FIFOs only), the OSS device as a FIFO the test drains at once, or an OSS device that is not
// there.
enum class Device { File, Fifo, Missing };
enum class Entry { Play, Init, Span };

struct Outcome {
    int status = -1;
    std::string out, err, device;
};

struct Player {
    ScratchDir scratch{"music"};
    std::string dir = scratch.path;
    std::string tune;       // what music_path points at
    std::string tune_bytes; // with tune_fifo: fed through a FIFO at music_path
    bool tune_fifo = false;
    Device device = Device::File;
    bool alsa = false; // the ALSA fallback, off unless a test wants it
    std::string home;  // HOME for the child, where an ALSA configuration may live
    Entry entry = Entry::Play;
    long long from_ms = 0, to_ms = -1; // with Entry::Span
    std::function<void()> after_init;  // runs in the child after t_init_player returned
    // Runs in the test after the fork: a thread of the test's own that existed at the fork could
    // hold a lock there (the allocator's, the sanitizer's) that the child then waits on for ever.
    std::function<void()> after_fork;
    std::string device_path = dir + "/dsp";

    Outcome go() {
        std::string tune_path = tune_fifo ? dir + "/tune.fifo" : tune;
        // Both ends the test holds of the FIFOs are open before the fork, so that no open waits
        // for the other side and the child can close them.
        int dev_fd = -1, tune_reader = -1, tune_writer = -1;
        if (tune_fifo) {
            mkfifo(tune_path.c_str(), 0600);
            tune_reader = open(tune_path.c_str(), O_RDONLY | O_NONBLOCK);
            tune_writer = open(tune_path.c_str(), O_WRONLY | O_NONBLOCK);
        }
        if (device == Device::File) {
            write_file(device_path, "");
        } else if (device == Device::Fifo) {
            mkfifo(device_path.c_str(), 0600);
            dev_fd = open(device_path.c_str(), O_RDONLY | O_NONBLOCK);
        }
        std::string out = dir + "/stdout.txt", err = dir + "/stderr.txt";
        PlayerChild pc;
        pc.tune = tune_path;
        pc.oss_path = device_path;
        pc.sound = alsa ? "" : device == Device::File ? "raw" : "oss";
        if (!alsa && device == Device::File)
            pc.sound_arg = device_path;
        pc.out_path = out;
        pc.err_path = err;
        pc.home = home;
        pc.close_in_child = {dev_fd, tune_reader, tune_writer};
        pc.play = [&]() -> int {
            if (entry == Entry::Play)
                return t_play_music();
            if (entry == Entry::Span)
                return t_play_span(from_ms, to_ms);
            if (t_init_player(tune_path.c_str()) != 0)
                return 1;
            if (after_init)
                after_init();
            fflush(stdout);
            return 7; // t_init_player came back
        };
        pid_t child = fork_player(pc);
        if (after_fork)
            after_fork();
        std::atomic<bool> ended{false};
        std::thread feeder;
        if (tune_fifo)
            feeder = std::thread([&] {
                for (size_t off = 0; off < tune_bytes.size() && !ended;) {
                    struct pollfd p = {tune_writer, POLLOUT, 0};
                    if (poll(&p, 1, 10) <= 0)
                        continue;
                    ssize_t n =
                        write(tune_writer, tune_bytes.data() + off, tune_bytes.size() - off);
                    if (n > 0)
                        off += n;
                    else if (n < 0 && errno != EAGAIN)
                        break;
                }
                // A FIFO's reader waits in its open for a writer: this one stays until the
                // player has taken every byte (so it has opened), or is gone.
                int queued = 1;
                while (!ended && ioctl(tune_reader, FIONREAD, &queued) == 0 && queued > 0)
                    usleep(1000);
                close(tune_writer);
            });
        // End of file on the device counts only once the player is gone: before its open there
        // is no writer either.
        Outcome r;
        auto t0 = std::chrono::steady_clock::now();
        const std::chrono::duration<double> limit(20 * time_scale());
        char chunk[1000]; // not a divisor of the player's chunks
        for (;;) {
            bool gone = ended || (ended = waitpid(child, &r.status, WNOHANG) == child);
            ssize_t n = 0;
            if (dev_fd >= 0) {
                struct pollfd p = {dev_fd, POLLIN, 0};
                if (poll(&p, 1, 10) > 0)
                    n = read(dev_fd, chunk, sizeof chunk);
                if (n > 0)
                    r.device.append(chunk, n);
            }
            if (gone && n <= 0)
                break;
            if (n <= 0)
                usleep(1000);
            if (std::chrono::steady_clock::now() - t0 > limit) {
                kill(child, SIGKILL);
                waitpid(child, &r.status, 0);
                ended = true;
                ADD_FAILURE() << "the player did not end within 20 s";
                break;
            }
        }
        if (feeder.joinable())
            feeder.join();
        for (int fd : {dev_fd, tune_reader})
            if (fd >= 0)
                close(fd);
        if (device == Device::File)
            r.device = read_file(device_path);
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }
};

// Playback to the end of the stream, to a device that takes everything at once.
struct PlayCase {
    const char *name;
    int channels;
    int frames;
    Device device;
};

void PrintTo(const PlayCase &c, std::ostream *os) {
    *os << c.name;
}

class PlaysWholeStream : public testing::TestWithParam<PlayCase> {};

TEST_P(PlaysWholeStream, BytesOnTheDeviceAreWhatAnIndependentDecoderMakes) {
    const PlayCase &c = GetParam();
    Player p;
    p.tune = make_tune(p.dir, "tune", c.channels, c.frames);
    p.device = c.device;
    Outcome r = p.go();
    std::string ref = oggdec_raw(p.tune);
    if (c.channels == 1)
        ref = both_sides(ref);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.status << " " << r.err;
    EXPECT_EQ(r.err, "");
    // Vorbis keeps the exact sample count: the length follows from how the WAV was made.
    EXPECT_EQ(r.device.size(), (size_t)c.frames * 2 * 2);
    EXPECT_EQ(r.device.size(), ref.size());
    EXPECT_TRUE(r.device == ref) << "the PCM differs from oggdec's";
}

INSTANTIATE_TEST_SUITE_P(
    Tunes, PlaysWholeStream,
    testing::Values(
        // 102400 frames: exactly 100 chunks' worth of bytes.
        PlayCase{"StereoIntoFifo", 2, 102400, Device::Fifo},
        // 88323 frames: 353292 bytes, which leaves 1036 bytes past the last whole 4096.
        PlayCase{"OddLengthIntoFile", 2, 88323, Device::File},
        PlayCase{"OddLengthIntoFifo", 2, 88323, Device::Fifo},
        // A mono tune is heard on both sides; 44101 samples, an odd count.
        PlayCase{"MonoIntoFile", 1, 44101, Device::File}),
    [](const testing::TestParamInfo<PlayCase> &i) { return std::string(i.param.name); });

TEST(MusicPlayer, AHoleInTheStreamIsSkippedAndPlaybackGoesOn) {
    Player p;
    std::string whole = make_tune(p.dir, "tune", 2, 441000, 0.3);
    std::string bytes = read_file(whole);
    auto pages = ogg_pages(bytes);
    ASSERT_GT(pages.size(), 10u);
    auto [off, len] = pages[pages.size() / 2];
    p.tune = p.dir + "/holed.ogg";
    write_file(p.tune, bytes.substr(0, off) + bytes.substr(off + len));
    Outcome r = p.go();
    std::string ref = oggdec_raw(p.tune);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.status << " " << r.err;
    EXPECT_EQ(r.err, "");
    // Samples on both sides of the lost page, and only the lost page's missing.
    EXPECT_LT(r.device.size(), 441000u * 4);
    EXPECT_GT(r.device.size(), 441000u * 4 / 2 + 4096);
    EXPECT_TRUE(r.device == ref) << r.device.size() << " bytes against oggdec's " << ref.size();
}

// A second link that is Ogg but not Vorbis, read where the decoder cannot seek, so that it only
// finds out when it gets there: the first link plays, then the music process ends.
TEST(MusicPlayer, ADecoderErrorEndsTheMusicWithOneLine) {
    Player p;
    std::string first = make_tune(p.dir, "first", 2, 44100);
    std::string junk(64, 'x');
    std::string link = one_page(0x02, 4242, 0, junk) + one_page(0x04, 4242, 1, junk);
    p.tune = p.dir + "/chained.ogg";
    write_file(p.tune, read_file(first) + link);
    p.tune_fifo = true;
    p.tune_bytes = read_file(p.tune);
    Outcome r = p.go();
    EXPECT_TRUE(exited_with(r.status, 1)) << r.status;
    EXPECT_EQ(r.err, "Could not decode " + p.dir + "/tune.fifo: not Vorbis data\n");
    EXPECT_EQ(r.device.size(), 44100u * 4);
    EXPECT_TRUE(r.device == oggdec_raw(first));
}

struct FailCase {
    const char *name;
    // "" for none, "text" for a file that is not Ogg, "loop" for a symbolic link that leads back to
    // itself, "opus" for an Ogg Opus file; else made by oggenc.
    const char *tune;
    Device device;
    Entry entry;
    const char *err; // with %s for the tune's path
};

void PrintTo(const FailCase &c, std::ostream *os) {
    *os << c.name;
}

class RefusesToPlay : public testing::TestWithParam<FailCase> {};

TEST_P(RefusesToPlay, OneLineAndStatusOne) {
    const FailCase &c = GetParam();
    Player p;
    std::string t = c.tune;
    if (t == "")
        p.tune = p.dir + "/absent.ogg";
    else if (t == "loop") {
        p.tune = p.dir + "/yo.ogg";
        ASSERT_EQ(symlink("other.ogg", p.tune.c_str()), 0);
        ASSERT_EQ(symlink("yo.ogg", (p.dir + "/other.ogg").c_str()), 0);
    } else if (t == "opus") {
        // The package's build has no ffmpeg among its Build-Depends; the suite has.
        if (find_in_path("ffmpeg").empty())
            GTEST_SKIP() << "no ffmpeg to make an Ogg Opus file with";
        p.tune = p.dir + "/opus.ogg";
        ASSERT_EQ(run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=1", "-c:a",
                       "libopus", "-f", "ogg", p.tune})
                      .status,
                  0)
            << "ffmpeg cannot make an Opus file";
    } else if (t == "text") {
        p.tune = p.dir + "/notes.txt";
        write_file(p.tune, "This is not a tune at all, just some words in a text file.\n");
    } else
        p.tune = make_tune(p.dir, "tune", 2, 4410);
    p.device = c.device;
    p.entry = c.entry;
    Outcome r = p.go();
    char expected[512];
    // A line about the device names the device; one about the tune, the tune.
    snprintf(expected, sizeof expected, c.err,
             (c.device == Device::Missing ? p.device_path : p.tune).c_str());
    EXPECT_TRUE(exited_with(r.status, 1)) << r.status;
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.device, "");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RefusesToPlay,
    testing::Values(
        FailCase{"MissingTune", "", Device::File, Entry::Play,
                 "Could not open the tune %s: No such file or directory\n"},
        FailCase{"MissingTuneAtInit", "", Device::File, Entry::Init,
                 "Could not open the tune %s: No such file or directory\n"},
        FailCase{"SymlinkLoop", "loop", Device::File, Entry::Play,
                 "Could not open the tune %s: Too many levels of symbolic links\n"},
        FailCase{"OggOpus", "opus", Device::File, Entry::Play,
                 "Could not play %s: an Ogg Opus file: the player plays Ogg Vorbis\n"},
        FailCase{"NotOgg", "text", Device::File, Entry::Play,
                 "Could not play %s: not a valid Ogg Vorbis file\n"},
        FailCase{"NotOggAtInit", "text", Device::File, Entry::Init,
                 "Could not play %s: not a valid Ogg Vorbis file\n"},
        FailCase{"NoDevice", "tune", Device::Missing, Entry::Play,
                 "Could not open OSS device %s (No such file or directory): the demo goes "
                 "on in silence\n"},
        FailCase{"NoDeviceAtInit", "tune", Device::Missing, Entry::Init,
                 "Could not open OSS device %s (No such file or directory): the demo goes "
                 "on in silence\n"}),
    [](const testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

// The player as a program of its own under strace, with its OSS settings logged by a preloaded
// library: the device's open, every ioctl and write on it, and the values the settings asked.
struct Watched {
    int status = -1;
    std::string open_flags; // as strace spells them; empty when the device was never opened
    std::vector<std::string> ioctls;
    std::vector<long> writes; // the length of each write
    std::string settings;     // "SNDCTL_DSP_SPEED 44100\n"...
};

Watched watch_player(const std::string &dir, const std::string &tune, const std::string &dev,
                     const char *entry) {
    std::string log = dir + "/strace.log", settings = dir + "/settings.log";
    RunResult run_result =
        run({"strace", "-f", "-e", "trace=openat,ioctl,write", "-o", log, "-E",
             std::string("LD_PRELOAD=") + OSS_ANSWER, "-E", "OSS_ANSWER_LOG=" + settings, "-E",
             "OSS_ANSWER_CARD=" + dev, "-E", "ASAN_OPTIONS=" + asan_options_under_tracer(),
             PLAY_TUNE, tune, dev, entry});
    Watched w;
    w.status = run_result.status;
    w.settings = read_file(settings);
    std::string fd;
    const std::string open_call = "openat(AT_FDCWD, \"" + dev + "\", ";
    for (const TracedCall &c : traced_calls(read_file(log))) {
        const std::string &call = c.call;
        if (call.rfind(open_call, 0) == 0) {
            size_t close_paren = call.find(')');
            w.open_flags = call.substr(open_call.size(), close_paren - open_call.size());
            fd = call.substr(call.rfind("= ") + 2);
        } else if (!fd.empty() && call.rfind("ioctl(" + fd + ", ", 0) == 0) {
            size_t from = call.find(", ") + 2;
            w.ioctls.push_back(call.substr(from, call.find(',', from) - from));
        } else if (!fd.empty() && call.rfind("write(" + fd + ", ", 0) == 0) {
            w.writes.push_back(std::stol(call.substr(call.rfind("= ") + 2)));
        }
    }
    return w;
}

// The device opened write-only and blocking (and closed in a program it starts), then the three
// settings in order and nothing else, with the demo's own format.
void expect_configured(const Watched &w) {
    // Neither created nor truncated: a path that is no device is left as it was.
    EXPECT_EQ(w.open_flags, "O_WRONLY|O_CLOEXEC")
        << "the device was never opened, or not write-only";
    std::vector<std::string> wanted = {"SNDCTL_DSP_SPEED", "SNDCTL_DSP_CHANNELS",
                                       "SNDCTL_DSP_SETFMT"};
    EXPECT_EQ(w.ioctls, wanted);
    EXPECT_EQ(w.settings, "SNDCTL_DSP_SPEED 44100\nSNDCTL_DSP_CHANNELS 2\nSNDCTL_DSP_SETFMT 16\n");
}

TEST(MusicPlayer, AStreamWithoutSamplesConfiguresTheDeviceAndWritesNothing) {
    ScratchDir scratch{"music"};
    std::string dir = scratch.path;
    std::string tune = make_tune(dir, "silence", 2, 0);
    ASSERT_EQ(oggdec_raw(tune), "") << "oggenc made samples out of nothing";
    std::string dev = dir + "/dsp";
    write_file(dev, "");
    Watched w = watch_player(dir, tune, dev, "play");
    expect_configured(w);
    EXPECT_TRUE(w.writes.empty());
    EXPECT_TRUE(exited_with(w.status, 0)) << w.status;
    EXPECT_EQ(read_file(dev), "");
}

TEST(MusicPlayer, InitOpensAndConfiguresThenReturnsWithoutPlaying) {
    ScratchDir scratch{"music"};
    std::string dir = scratch.path;
    std::string tune = make_tune(dir, "tune", 2, 44100);
    std::string dev = dir + "/dsp";
    write_file(dev, "");
    Watched w = watch_player(dir, tune, dev, "init");
    expect_configured(w);
    EXPECT_TRUE(w.writes.empty());
    EXPECT_TRUE(exited_with(w.status, 7)) << "t_init_player did not return: " << w.status;
    EXPECT_EQ(read_file(dev), "");
}

// A tune in the demo's own format goes out as it decodes, each read of up to 4096 bytes in one
// write.
TEST(MusicPlayer, ChunksOf4096BytesWrittenWhole) {
    ScratchDir scratch{"music"};
    std::string dir = scratch.path;
    std::string tune = make_tune(dir, "tune", 2, 88323);
    std::string dev = dir + "/dsp";
    write_file(dev, "");
    Watched w = watch_player(dir, tune, dev, "play");
    expect_configured(w);
    EXPECT_TRUE(exited_with(w.status, 0)) << w.status;
    // The reads of 4096 bytes come back shorter at the ends of pages; each goes out in one write.
    std::vector<long> reads;
    OggVorbis_File f;
    ASSERT_EQ(ov_fopen(tune.c_str(), &f), 0);
    char chunk[4096];
    int section;
    long n;
    while ((n = ov_read(&f, chunk, sizeof chunk, 0, 2, 1, &section)) > 0)
        reads.push_back(n);
    ov_clear(&f);
    EXPECT_EQ(w.writes, reads);
    EXPECT_TRUE(read_file(dev) == oggdec_raw(tune));
}

// What the child is doing, from /proc: the system call it is blocked in, with its arguments.
bool blocked_in_write(pid_t child, unsigned long *fd, unsigned long *addr, unsigned long *len) {
    std::string s = read_file("/proc/" + std::to_string(child) + "/syscall");
    unsigned long nr;
    return sscanf(s.c_str(), "%lu %lx %lx %lx", &nr, fd, addr, len) == 4 && nr == SYS_write;
}

void on_usr1(int) {}

enum class Slow { Fifo, Pty };

struct InterruptCase {
    const char *name;
    Slow device;
};

void PrintTo(const InterruptCase &c, std::ostream *os) {
    *os << c.name;
}

class InterruptedWrites : public testing::TestWithParam<InterruptCase> {};

// A reader that takes small bites keeps the player blocked in its writes, and a signal whose
// handler does not restart system calls lands in them again and again. A pipe takes a chunk
// whole or not at all, so there the write fails with EINTR; a terminal takes it in pieces, so
// there the write comes back short.
TEST_P(InterruptedWrites, NothingIsLostOrRepeated) {
    const InterruptCase &c = GetParam();
    ScratchDir scratch{"music"};
    std::string dir = scratch.path;
    std::string tune = make_tune(dir, "tune", 2, 88323);
    std::string ref = oggdec_raw(tune);
    std::string dev = dir + "/dsp";
    int master = -1, slave = -1;
    if (c.device == Slow::Fifo) {
        mkfifo(dev.c_str(), 0600);
    } else {
        char name[256];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        struct termios tio;
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        dev = name;
    }
    // The reading end is open before the fork: the player's open finds it at once, and the
    // end of file below is believed only once the player is gone.
    int fd = c.device == Slow::Fifo ? open(dev.c_str(), O_RDONLY | O_NONBLOCK) : master;
    ASSERT_GE(fd, 0);
    PlayerChild pc;
    pc.tune = tune;
    pc.oss_path = dev;
    pc.err_path = "/dev/null";
    pc.close_in_child = {fd};
    pc.setup = [] {
        struct sigaction sa = {};
        sa.sa_handler = on_usr1;
        sa.sa_flags = 0; // no SA_RESTART
        sigaction(SIGUSR1, &sa, nullptr);
    };
    pid_t child = fork_player(pc);
    std::string got;
    int signals = 0, resumed_mid_chunk = 0, status = 0;
    bool ended = false;
    char bite[65536];
    auto t0 = std::chrono::steady_clock::now();
    const std::chrono::duration<double> limit(20 * time_scale());
    for (int idle = 0; idle < 20;) {
        if (std::chrono::steady_clock::now() - t0 > limit) {
            ADD_FAILURE() << "the player did not end within 20 s";
            kill(child, SIGKILL);
            break;
        }
        if (!ended && signals < 40) {
            unsigned long wfd, addr, len;
            if (blocked_in_write(child, &wfd, &addr, &len)) {
                if (addr != (unsigned long)buf)
                    resumed_mid_chunk++;
                kill(child, SIGUSR1);
                signals++;
            }
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 10) > 0 && (pfd.revents & POLLIN)) {
            ssize_t n = read(fd, bite, signals < 40 ? 300 : sizeof bite);
            if (n > 0) {
                got.append(bite, n);
                idle = 0;
            } else if (c.device == Slow::Fifo && ended) {
                break; // end of file, and the player is gone: nothing more can come
            }
        } else if (ended || (ended = waitpid(child, &status, WNOHANG) == child)) {
            idle++;
        }
        usleep(signals < 40 ? 500 : 0);
    }
    if (!ended)
        waitpid(child, &status, 0);
    close(fd);
    if (slave >= 0)
        close(slave);
    EXPECT_EQ(signals, 40);
    if (c.device == Slow::Pty) {
        EXPECT_GT(resumed_mid_chunk, 0) << "no write was ever cut short";
    }
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(got.size(), ref.size());
    EXPECT_TRUE(got == ref) << "the PCM differs from oggdec's";
}

INSTANTIATE_TEST_SUITE_P(Devices, InterruptedWrites,
                         testing::Values(InterruptCase{"PipeFailsWithEintr", Slow::Fifo},
                                         InterruptCase{"TerminalWritesShort", Slow::Pty}),
                         [](const testing::TestParamInfo<InterruptCase> &i) {
                             return std::string(i.param.name);
                         });

// stream_pos on a device that cannot tell its delay (a plain file, or no descriptor at all):
// the delay counts as 0 and the position is bytes / 176400 seconds, times 0.0001.
TEST(StreamPos, PositionFromBytesWrittenWhenTheDelayIsUnknown) {
    ScratchDir scratch{"music"};
    std::string dir = scratch.path;
    std::string file = dir + "/dsp";
    write_file(file, "");
    struct Case {
        long long bytes;
        bool open_file;
        const char *line;
        double seconds; // of PCM at 176400 bytes per second
    } cases[] = {
        {0, true, "0 0\n", 0},
        {176400, true, "176400 0\n", 1},
        {176400 * 64, false, "11289600 0\n", 64},
        {4096, true, "4096 0\n", 4096 / 176400.0},
        {2147483647, false, "2147483647 0\n", 2147483647 / 176400.0},
        // Past 32 bits: a tune of nine hours.
        {176400LL * 3600 * 9, false, "5715360000 0\n", 3600 * 9},
    };
    for (const Case &c : cases) {
        fd_dsp = c.open_file ? open(file.c_str(), O_WRONLY) : -1;
        bytes_written = c.bytes;
        testing::internal::CaptureStdout();
        float pos = stream_pos();
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_FLOAT_EQ(pos, (float)(c.seconds * 0.0001)) << c.bytes;
        if (fd_dsp >= 0)
            close(fd_dsp);
    }
    bytes_written = 0;
}

// The ALSA fallback, with a private configuration whose "default" PCM is the file plugin: what
// reaches the file is what reaches a sound card.

TEST(AlsaFallback, PlaysTheWholeStreamWhenThereIsNoOssDevice) {
    for (int channels : {2, 1}) {
        Player p;
        p.tune = make_tune(p.dir, "tune", channels, 88323);
        p.device = Device::Missing;
        p.alsa = true;
        std::string capture = p.dir + "/alsa.raw";
        p.home = alsa_file_home(p.dir, capture);
        Outcome r = p.go();
        std::string ref = oggdec_raw(p.tune);
        if (channels == 1)
            ref = both_sides(ref);
        EXPECT_TRUE(exited_with(r.status, 0)) << r.status << " " << r.err;
        EXPECT_EQ(r.err, "No OSS device " + p.device_path +
                             " (No such file or directory): playing through ALSA PCM default\n");
        std::string played = read_file(capture);
        EXPECT_EQ(played.size(), ref.size()) << channels << " channels";
        EXPECT_TRUE(played == ref) << channels << " channels";
    }
}

TEST(AlsaFallback, AnOssDeviceThatOpensIsAlwaysPreferred) {
    Player p;
    p.tune = make_tune(p.dir, "tune", 2, 22050);
    p.alsa = true;
    p.device = Device::Fifo;
    std::string capture = p.dir + "/alsa.raw";
    p.home = alsa_file_home(p.dir, capture);
    Outcome r = p.go();
    EXPECT_TRUE(exited_with(r.status, 0)) << r.status;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.device == oggdec_raw(p.tune));
    EXPECT_EQ(read_file(capture), "");
}

TEST(StreamPos, AnIdleDeviceReportsTwoZeros) {
    for (bool alsa : {false, true}) {
        Player p;
        p.tune = make_tune(p.dir, "tune", 2, 4410);
        p.entry = Entry::Init;
        p.device = alsa ? Device::Missing : Device::File;
        p.alsa = alsa;
        if (alsa)
            p.home = alsa_file_home(p.dir, p.dir + "/alsa.raw");
        p.after_init = [] { printf("%a\n", (double)stream_pos()); };
        Outcome r = p.go();
        EXPECT_TRUE(exited_with(r.status, 7)) << r.status << " " << r.err;
        EXPECT_EQ(r.out, "0 0\n0x0p+0\n") << (alsa ? "ALSA" : "OSS");
    }
}

} // namespace

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The child's status once it ends, or -1 when it is still there after `ms`.
int wait_child(pid_t child, double ms) {
    auto t0 = Clock::now();
    int status;
    while (ms_since(t0) < ms) {
        if (waitpid(child, &status, WNOHANG) == child)
            return status;
        usleep(500);
    }
    return -1;
}

// A player in a child, on the OSS device `dev`, told to stop through `stop_fd`. Its standard
// error goes to `err`.
pid_t start_player(const std::string &tune, const std::string &dev, int stop_fd,
                   const std::string &err, int close_in_child = -1) {
    PlayerChild pc;
    pc.tune = tune;
    pc.oss_path = dev;
    pc.stop_fd = stop_fd;
    pc.err_path = err;
    pc.close_in_child = {close_in_child};
    pc.ignore_sigpipe = true;
    return fork_player(pc);
}

enum class Stop { HangUp, Byte, Before };

struct StopCase {
    const char *name;
    Stop how;
};

void PrintTo(const StopCase &c, std::ostream *os) {
    *os << c.name;
}

class Stopping : public testing::TestWithParam<StopCase> {};

// The device is a FIFO that nobody reads: once it is full the player cannot write, and the stop
// must get it out all the same, within a tenth of a second.
TEST_P(Stopping, ThePlayerReturnsPromptlyEvenFromAStalledDevice) {
    const StopCase &c = GetParam();
    ScratchDir scratch{"music"};
    std::string tune = make_tune(scratch.path, "tune", 2, 441000);
    ASSERT_FALSE(tune.empty());
    std::string dev = scratch.path + "/dsp";
    mkfifo(dev.c_str(), 0600);
    // Opened here, so that the player's blocking open finds a reader at once.
    int reader = open(dev.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    if (c.how == Stop::Before)
        close(stop[1]);
    pid_t child = start_player(tune, dev, stop[0], scratch.path + "/err", stop[1]);
    close(stop[0]);
    int queued = 0;
    if (c.how != Stop::Before) {
        // Full: what the FIFO holds stops growing.
        int last = -1;
        for (int i = 0; i < 300 && (queued == 0 || queued != last); i++) {
            last = queued;
            usleep(10000);
            ioctl(reader, FIONREAD, &queued);
        }
        ASSERT_GT(queued, 0) << "the player wrote nothing";
        usleep(50000);
        ASSERT_EQ(wait_child(child, 0), -1) << "the player ended before its stop";
    }
    auto t0 = Clock::now();
    if (c.how == Stop::HangUp) {
        close(stop[1]);
    } else if (c.how == Stop::Byte) {
        ASSERT_EQ(write(stop[1], "s", 1), 1);
    }
    int status = wait_child(child, 3000 * time_scale());
    double took = ms_since(t0);
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the player did not stop";
    }
    if (c.how == Stop::Byte)
        close(stop[1]);
    EXPECT_TRUE(exited_with(status, MUSIC_STOPPED)) << status;
    EXPECT_LT(took, 100 * time_scale());
    EXPECT_EQ(read_file(scratch.path + "/err"), "");
    if (c.how == Stop::Before) {
        ioctl(reader, FIONREAD, &queued);
        EXPECT_EQ(queued, 0) << "a player told to stop before it began played all the same";
    }
    close(reader);
}

INSTANTIATE_TEST_SUITE_P(Ways, Stopping,
                         testing::Values(StopCase{"WriterHangsUp", Stop::HangUp},
                                         StopCase{"AByteArrives", Stop::Byte},
                                         StopCase{"HungUpBeforeThePlayBegins", Stop::Before}),
                         [](const testing::TestParamInfo<StopCase> &i) {
                             return std::string(i.param.name);
                         });

enum class Breaks { Full, ReaderGone, TerminalHungUp };

struct BreakCase {
    const char *name;
    Breaks how;
    const char *error;
};

void PrintTo(const BreakCase &c, std::ostream *os) {
    *os << c.name;
}

class FailingDevice : public testing::TestWithParam<BreakCase> {};

// A device that fails under the player's writes: one line naming it and the error, status 1.
TEST_P(FailingDevice, SaysSoInOneLine) {
    const BreakCase &c = GetParam();
    ScratchDir scratch{"music"};
    std::string tune = make_tune(scratch.path, "tune", 2, 441000);
    ASSERT_FALSE(tune.empty());
    std::string dev = "/dev/full", err = scratch.path + "/err";
    int reader = -1, slave = -1;
    if (c.how == Breaks::ReaderGone) {
        dev = scratch.path + "/dsp";
        mkfifo(dev.c_str(), 0600);
        reader = open(dev.c_str(), O_RDONLY | O_NONBLOCK);
    } else if (c.how == Breaks::TerminalHungUp) {
        char name[256];
        ASSERT_EQ(openpty(&reader, &slave, name, nullptr, nullptr), 0);
        struct termios tio;
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        dev = name;
    }
    // The child must not hold the other end itself.
    pid_t child = start_player(tune, dev, -1, err, reader);
    if (reader >= 0) {
        // Some of the tune goes through, then the other end goes away.
        std::string got;
        char bite[4096];
        for (int i = 0; i < 2000 && got.size() < 20000; i++) {
            struct pollfd p = {reader, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                ssize_t n = read(reader, bite, sizeof bite);
                if (n > 0)
                    got.append(bite, n);
            }
        }
        EXPECT_GE(got.size(), 20000u);
        close(reader);
    }
    int status = wait_child(child, 10000 * time_scale());
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the player went on writing to a broken device";
    }
    if (slave >= 0)
        close(slave);
    EXPECT_TRUE(exited_with(status, MUSIC_FAILED)) << status;
    EXPECT_EQ(read_file(err), "Sound device " + dev + " failed: " + c.error + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Devices, FailingDevice,
    testing::Values(BreakCase{"DeviceIsFull", Breaks::Full, "No space left on device"},
                    BreakCase{"ReaderGoesAway", Breaks::ReaderGone, "Broken pipe"},
                    BreakCase{"TerminalHangsUp", Breaks::TerminalHungUp, "Input/output error"}),
    [](const testing::TestParamInfo<BreakCase> &i) { return std::string(i.param.name); });

// The devices taken by name only: silence plays nothing and takes no time; the WAV file gets
// the PCM under a header that says what it is.
TEST(SoundSelect, SilenceAndAWavFileByName) {
    ScratchDir scratch{"music"};
    std::string tune = make_tune(scratch.path, "tune", 2, 441000);
    ASSERT_FALSE(tune.empty());
    std::string ref = oggdec_raw(tune);
    std::string dsp = scratch.path + "/dsp", wav = scratch.path + "/out.wav";
    write_file(dsp, "");
    EXPECT_FALSE(sound_select("no-such-device"));
    for (const char *name : {"null", "wav"}) {
        PlayerChild pc;
        pc.tune = tune;
        pc.oss_path = dsp;
        pc.sound = name;
        pc.sound_arg = strcmp(name, "wav") == 0 ? wav : "";
        pc.err_path = scratch.path + "/err";
        auto t0 = Clock::now();
        pid_t child = fork_player(pc);
        int status = wait_child(child, 10000 * time_scale());
        EXPECT_TRUE(exited_with(status, 0)) << name << " " << status;
        // Ten seconds of tune, paced by nothing.
        EXPECT_LT(ms_since(t0), 3000 * time_scale()) << name;
        EXPECT_EQ(read_file(scratch.path + "/err"), "") << name;
        EXPECT_EQ(read_file(dsp), "") << name;
    }
    // The header keeps the room of an RF64 ds64 chunk as a JUNK chunk, for a file whose length
    // is learnt at its end: 80 bytes.
    std::string file = read_file(wav);
    ASSERT_EQ(file.size(), 80 + ref.size());
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; i--)
            v = v << 8 | (unsigned char)file[at + i];
        return v;
    };
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    EXPECT_EQ(le(4, 4), 72 + ref.size());
    EXPECT_EQ(file.substr(8, 8), "WAVEJUNK");
    EXPECT_EQ(le(16, 4), 28u);
    EXPECT_EQ(file.substr(48, 4), "fmt ");
    EXPECT_EQ(le(56, 2), 1u);     // PCM
    EXPECT_EQ(le(58, 2), 2u);     // channels
    EXPECT_EQ(le(60, 4), 44100u); // rate
    EXPECT_EQ(le(64, 4), 176400u);
    EXPECT_EQ(le(68, 2), 4u);
    EXPECT_EQ(le(70, 2), 16u);
    EXPECT_EQ(file.substr(72, 4), "data");
    EXPECT_EQ(le(76, 4), ref.size());
    EXPECT_TRUE(file.substr(80) == ref) << "the WAV's PCM differs from oggdec's";
    // As a user's tool reads it.
    std::string raw = scratch.path + "/sox.raw";
    ASSERT_EQ(run({"sox", wav, "-t", "raw", raw}).status, 0) << "sox cannot read the WAV";
    EXPECT_TRUE(read_file(raw) == ref) << "sox reads other samples than oggdec's";
}

} // namespace

namespace {

// One link of a test tune: a sine at `hz` for `seconds`.
struct Link {
    int rate, channels;
    double hz, seconds;
};

// The links made by sox and oggenc, then chained by putting one file after the other.
std::string make_sine_tune(const std::string &dir, const std::vector<Link> &links) {
    std::string chained;
    for (size_t i = 0; i < links.size(); i++) {
        const Link &l = links[i];
        std::string wav = dir + "/link" + std::to_string(i) + ".wav";
        std::string ogg = dir + "/link" + std::to_string(i) + ".ogg";
        if (!exited_with(
                run({"sox", "-n", "-r", std::to_string(l.rate), "-c", std::to_string(l.channels),
                     "-b", "16", wav, "synth", std::to_string(l.seconds), "sine",
                     std::to_string(l.hz), "vol", "0.5"})
                    .status,
                0) ||
            // Links of a chain need serial numbers of their own; oggenc's own come from the clock.
            !exited_with(
                run({"oggenc", "-Q", "-s", std::to_string(1000 + i), "-o", ogg, wav}).status, 0))
            return "";
        chained += read_file(ogg);
    }
    std::string tune = dir + "/tune.ogg";
    write_file(tune, chained);
    return tune;
}

// The frequency of a sine in one channel of interleaved 16-bit frames, from its first to its
// last rising zero crossing (linearly interpolated) within [from, to) frames.
double sine_hz(const std::string &pcm, int channels, int rate, size_t from, size_t to) {
    auto sample = [&](size_t f) {
        return (double)(int16_t)((unsigned char)pcm[2 * (f * channels)] |
                                 (unsigned char)pcm[2 * (f * channels) + 1] << 8);
    };
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t f = from + 1; f < to; f++) {
        double a = sample(f - 1), b = sample(f);
        if (a < 0 && b >= 0) {
            double at = f - 1 + a / (a - b);
            if (first < 0)
                first = at;
            last = at;
            crossings++;
        }
    }
    if (crossings < 2)
        return 0;
    return (crossings - 1) / ((last - first) / rate);
}

struct ConvertCase {
    const char *name;
    std::vector<Link> links;
    // What the OSS device takes ("RATE CHANNELS"), "" for what it is asked, "alsa" for ALSA.
    const char *answer;
};

void PrintTo(const ConvertCase &c, std::ostream *os) {
    *os << c.name;
}

class EveryTuneAtItsOwnSpeed : public testing::TestWithParam<ConvertCase> {};

// Whatever the tune's rate and channels, and whatever the device took, it plays for as long as
// the tune lasts and its sines keep their pitch.
TEST_P(EveryTuneAtItsOwnSpeed, DurationAndPitchSurvive) {
    const ConvertCase &c = GetParam();
    ScratchDir scratch{"music"};
    std::string tune = make_sine_tune(scratch.path, c.links);
    ASSERT_FALSE(tune.empty()) << "sox or oggenc failed";
    std::string dev = scratch.path + "/dsp";
    write_file(dev, "");
    int rate = 44100, channels = 2;
    std::vector<std::string> env;
    std::vector<std::string> argv = {PLAY_TUNE, tune, dev};
    bool alsa = strcmp(c.answer, "alsa") == 0;
    if (alsa) {
        dev = scratch.path + "/alsa.raw";
        env = {"HOME=" + alsa_file_home(scratch.path, dev), "XDG_CONFIG_HOME="};
        argv.insert(argv.end(), {"play", "alsa"});
    } else {
        // The file stands in for the card, which takes what it is asked unless told otherwise.
        if (*c.answer)
            sscanf(c.answer, "%d %d", &rate, &channels);
        env = {std::string("LD_PRELOAD=") + OSS_ANSWER, std::string("OSS_ANSWER=") + c.answer,
               "OSS_ANSWER_CARD=" + dev};
    }
    RunResult r = run(argv, env);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.status << " " << r.err;
    EXPECT_EQ(r.err, "");
    std::string pcm = read_file(dev);
    ASSERT_EQ(pcm.size() % (2 * channels), 0u);
    size_t frames = pcm.size() / (2 * channels);
    double seconds = 0;
    for (const Link &l : c.links)
        seconds += l.seconds;
    EXPECT_NEAR((double)frames / rate, seconds, 0.010);
    // Each link's sine, away from the joins, on every channel of the device.
    double start = 0;
    for (const Link &l : c.links) {
        size_t from = (size_t)((start + 0.1) * rate),
               to = (size_t)((start + l.seconds - 0.1) * rate);
        for (int ch = 0; ch < channels; ch++) {
            double hz = sine_hz(pcm.substr(2 * ch), channels, rate, from, std::min(to, frames - 1));
            EXPECT_NEAR(hz, l.hz, l.hz * 0.005)
                << "channel " << ch << " of the link at " << start << " s";
        }
        start += l.seconds;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tunes, EveryTuneAtItsOwnSpeed,
    testing::Values(ConvertCase{"Mono44k", {{44100, 1, 1000, 2}}, ""},
                    ConvertCase{"Stereo48k", {{48000, 2, 1000, 2}}, ""},
                    ConvertCase{"Stereo96k", {{96000, 2, 3000, 2}}, ""},
                    ConvertCase{"SixChannels", {{44100, 6, 440, 2}}, ""},
                    ConvertCase{
                        "Chained44kThen96k", {{44100, 2, 440, 1.5}, {96000, 2, 2000, 1.5}}, ""},
                    // Drivers that took something else than they were asked.
                    ConvertCase{"DeviceTook48k", {{44100, 2, 1000, 2}}, "48000 2"},
                    ConvertCase{"DeviceTookMono22k", {{44100, 2, 1000, 2}}, "22050 1"},
                    ConvertCase{"DeviceTookTheTunesOwn96k", {{96000, 2, 3000, 2}}, "96000 2"},
                    // ALSA's default PCM, asked for the demo's own format as the OSS device is.
                    ConvertCase{"Alsa48k", {{48000, 2, 1000, 2}}, "alsa"},
                    ConvertCase{"AlsaSixChannels", {{48000, 6, 440, 2}}, "alsa"}),
    [](const testing::TestParamInfo<ConvertCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// The PCM of frames [from, to) of a 16-bit stereo decoding (to -1: its end).
std::string frames_of(const std::string &pcm, long long from, long long to) {
    size_t a = std::min(pcm.size(), (size_t)from * 4);
    size_t b = to < 0 ? pcm.size() : std::min(pcm.size(), (size_t)to * 4);
    return a < b ? pcm.substr(a, b - a) : "";
}

struct SpanCase {
    const char *name;
    long long from_ms, to_ms;
    bool chained; // two links of 1 s, each 44100 frames
};

void PrintTo(const SpanCase &c, std::ostream *os) {
    *os << c.name;
}

class PlaysASpan : public testing::TestWithParam<SpanCase> {};

// A span is the decoder's own samples from ⌊from·44.1⌋ up to ⌊to·44.1⌋, to the sample, whether
// it begins in the middle of a page, of a link or past the end.
TEST_P(PlaysASpan, SampleExactFromAnIndependentDecoder) {
    const SpanCase &c = GetParam();
    Player p;
    if (c.chained) {
        std::string a = make_tune(p.dir, "a", 2, 44100), b = make_tune(p.dir, "b", 2, 44100, 0.3);
        p.tune = p.dir + "/chain.ogg";
        std::string bytes = read_file(b);
        // oggenc's serial numbers come from the clock; a chain needs two of them.
        bytes[14] ^= 0x5a;
        ogg_page page;
        for (auto [off, len] : ogg_pages(bytes)) {
            bytes[off + 14] = bytes[14];
            std::string header = bytes.substr(off, 27 + (unsigned char)bytes[off + 26]);
            header[22] = header[23] = header[24] = header[25] = 0;
            std::string body = bytes.substr(off + header.size(), len - header.size());
            page = {(unsigned char *)header.data(), (long)header.size(),
                    (unsigned char *)body.data(), (long)body.size()};
            ogg_page_checksum_set(&page);
            bytes.replace(off, header.size(), header);
        }
        write_file(p.tune, read_file(a) + bytes);
    } else {
        p.tune = make_tune(p.dir, "tune", 2, 88200);
    }
    p.entry = Entry::Span;
    p.from_ms = c.from_ms;
    p.to_ms = c.to_ms;
    Outcome r = p.go();
    std::string ref = oggdec_raw(p.tune);
    ASSERT_EQ(ref.size(), 88200u * 4) << "oggdec did not decode both links";
    EXPECT_TRUE(exited_with(r.status, 0)) << r.status << " " << r.err;
    EXPECT_EQ(r.err, "");
    std::string want =
        frames_of(ref, c.from_ms * 44100 / 1000, c.to_ms < 0 ? -1 : c.to_ms * 44100 / 1000);
    EXPECT_EQ(r.device.size(), want.size());
    EXPECT_TRUE(r.device == want) << "the span differs from oggdec's samples";
}

INSTANTIATE_TEST_SUITE_P(Spans, PlaysASpan,
                         testing::Values(SpanCase{"FromTheStartToAMoment", 0, 1001, false},
                                         SpanCase{"FromAMomentToTheEnd", 1234, -1, false},
                                         SpanCase{"InTheMiddle", 333, 1667, false},
                                         SpanCase{"Empty", 700, 700, false},
                                         SpanCase{"PastTheEnd", 5000, -1, false},
                                         SpanCase{"AcrossTwoLinks", 800, 1300, true},
                                         SpanCase{"InTheSecondLink", 1500, -1, true}),
                         [](const testing::TestParamInfo<SpanCase> &i) {
                             return std::string(i.param.name);
                         });

// A record on the stop descriptor that says "go on" keeps the player playing; the hook decides,
// and only its "stop" stops it. A paused clock holds the tune silent; going on resumes it from
// the very position the clock held, whatever the device.
int control_record(int fd) {
    char c = 0;
    if (read(fd, &c, 1) != 1 || c == 's')
        return MUSIC_STOPPED;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long now_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
    // 'p': pause at 1.5 s; 'r': go on from 1.5 s; 'l': open the tune again.
    if (c == 'p' || c == 'r')
        t_follow_clock(now_ms - 1500, c == 'p');
    if (c == 'l')
        t_reload_tune();
    return 0;
}

// Plays with the hook reading `control` (the feeder writes its other end), then undoes the hook
// and closes both ends.
// Plays with the control records of `feed`, which runs on a thread started after the fork.
Outcome go_under_control(Player &p, int control[2], const std::function<void()> &feed) {
    music_control = control_record;
    music_stop_fd = control[0];
    std::thread feeder;
    p.after_fork = [&] { feeder = std::thread(feed); };
    Outcome r = p.go();
    music_control = nullptr;
    music_stop_fd = -1;
    feeder.join();
    close(control[0]);
    close(control[1]);
    return r;
}

TEST(MusicControl, PausedAtAMomentThenResumedFromIt) {
    Player p;
    p.tune = make_tune(p.dir, "tune", 2, 44100 * 3);
    std::string ref = oggdec_raw(p.tune);
    int control[2];
    ASSERT_EQ(pipe(control), 0);
    // Before the play: paused at 1.5 s. The hook then hears 'g' (nothing changes: still paused),
    // then 'r'.
    ASSERT_EQ(write(control[1], "p", 1), 1);
    p.after_init = nullptr;
    p.entry = Entry::Play;
    auto feed = [&] {
        usleep(300000);
        ASSERT_EQ(write(control[1], "g", 1), 1);
        usleep(300000);
        // Nothing was written while paused.
        EXPECT_EQ(read_file(p.device_path), "");
        ASSERT_EQ(write(control[1], "r", 1), 1);
    };
    Outcome r = go_under_control(p, control, feed);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.status << " " << r.err;
    EXPECT_EQ(r.err, "");
    // The device (a file: nothing queued) gets the tune from 1.5 s on, give or take the
    // milliseconds between the record and the jump.
    ASSERT_GT(r.device.size(), 4096u);
    size_t at = ref.find(r.device.substr(0, 4096));
    ASSERT_NE(at, std::string::npos) << "what was played is not the tune";
    EXPECT_NEAR(at / 4 / 44.1, 1500, 5);
    EXPECT_TRUE(r.device == ref.substr(at)) << "the rest is not the tune from there on";
}

// A tune rebuilt on disk while the demo is paused at 1.5 s: the player opens it again and goes
// on in it from 1.5 s. A file that is no tune by then costs one line, and the old one plays on.
struct ReloadCase {
    const char *name;
    bool still_a_tune;
    const char *err;
};

void PrintTo(const ReloadCase &c, std::ostream *os) {
    *os << c.name;
}

class Reloads : public testing::TestWithParam<ReloadCase> {};

TEST_P(Reloads, TheTuneOnDiskGoesOnFromTheSamePosition) {
    const ReloadCase &c = GetParam();
    Player p;
    std::string old_tune = make_tune(p.dir, "old", 2, 44100 * 3);
    std::string new_tune = make_tune(p.dir, "new", 2, 44100 * 3, 0.4);
    p.tune = p.dir + "/yo.ogg";
    write_file(p.tune, read_file(old_tune));
    std::string ref = oggdec_raw(c.still_a_tune ? new_tune : old_tune);
    int control[2];
    ASSERT_EQ(pipe(control), 0);
    ASSERT_EQ(write(control[1], "p", 1), 1);
    auto feed = [&] {
        usleep(200000);
        // Rebuilt as a build would: written aside, then renamed over the old one.
        write_file(p.dir + "/yo.ogg.new",
                   c.still_a_tune ? read_file(new_tune) : std::string("not a tune\n"));
        rename((p.dir + "/yo.ogg.new").c_str(), p.tune.c_str());
        ASSERT_EQ(write(control[1], "l", 1), 1);
        usleep(200000);
        ASSERT_EQ(write(control[1], "r", 1), 1);
    };
    Outcome r = go_under_control(p, control, feed);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.status << " " << r.err;
    char expected[512];
    snprintf(expected, sizeof expected, c.err, p.tune.c_str());
    EXPECT_EQ(r.err, expected);
    ASSERT_GT(r.device.size(), 4096u);
    size_t at = ref.find(r.device.substr(0, 4096));
    ASSERT_NE(at, std::string::npos) << "what was played is not the tune expected";
    EXPECT_NEAR(at / 4 / 44.1, 1500, 5);
    EXPECT_TRUE(r.device == ref.substr(at));
}

INSTANTIATE_TEST_SUITE_P(
    Tunes, Reloads,
    testing::Values(ReloadCase{"ANewTune", true, ""},
                    ReloadCase{"AFileThatIsNoTune", false,
                               "Could not play %s: not a valid Ogg Vorbis file\n"}),
    [](const testing::TestParamInfo<ReloadCase> &i) { return std::string(i.param.name); });

// The OSS device is a FIFO that nobody reads: its open would wait for a reader for ever. The
// stop must still get the player out, at once.
TEST(Stopping, TheOpenOfAFifoNobodyReadsIsLeftAtTheStop) {
    ScratchDir scratch{"music"};
    std::string tune = make_tune(scratch.path, "tune", 2, 44100);
    std::string dev = scratch.path + "/dsp";
    mkfifo(dev.c_str(), 0600);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    pid_t child = start_player(tune, dev, stop[0], scratch.path + "/err", stop[1]);
    close(stop[0]);
    EXPECT_EQ(wait_child(child, 300), -1) << "the player did not wait for a reader";
    auto t0 = Clock::now();
    close(stop[1]);
    int status = wait_child(child, 3000 * time_scale());
    double took = ms_since(t0);
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the player stayed in its open";
    }
    EXPECT_TRUE(exited_with(status, MUSIC_STOPPED)) << status;
    EXPECT_LT(took, 100 * time_scale());
    EXPECT_EQ(read_file(scratch.path + "/err"), "");
}

// Bytes that are not Ogg after a tune: libvorbisfile looks for the last page backwards from the
// end over a span that grows and is read whole each time, so their cost would be the square of
// their length. The player refuses them in one line, in time that grows with the length alone.
struct JunkCase {
    const char *name;
    long long junk_bytes;
    bool fake_pages; // pages' capture patterns with nothing valid behind them, else zeros
    const char *cause;
};

void PrintTo(const JunkCase &c, std::ostream *os) {
    *os << c.name;
}

class RefusesJunk : public testing::TestWithParam<JunkCase> {};

TEST_P(RefusesJunk, OneLineInTimeThatGrowsWithTheLength) {
    const JunkCase &c = GetParam();
    Player p;
    std::string tune = make_tune(p.dir, "tune", 2, 22050);
    p.tune = p.dir + "/junk.ogg";
    if (c.fake_pages) {
        // An Ogg page header every 4 KB whose checksum and body are wrong.
        std::string page = "OggS" + std::string(4092, '\x5a');
        std::string junk;
        while ((long long)junk.size() < c.junk_bytes)
            junk += page;
        write_file(p.tune, read_file(tune) + junk);
    } else {
        // Sparse: gigabytes of zeros that take no room on the disk.
        write_file(p.tune, read_file(tune));
        ASSERT_EQ(truncate(p.tune.c_str(), (off_t)c.junk_bytes), 0);
    }
    auto t0 = Clock::now();
    Outcome r = p.go();
    double took = ms_since(t0);
    EXPECT_TRUE(exited_with(r.status, 1)) << r.status;
    EXPECT_EQ(r.err, "Could not play " + p.tune + ": " + c.cause + "\n");
    EXPECT_EQ(r.device, "");
    printf("%s: refused in %.0f ms\n", c.name, took);
    EXPECT_LT(took, 5000 * time_scale());
}

INSTANTIATE_TEST_SUITE_P(
    Tunes, RefusesJunk,
    testing::Values(JunkCase{"FourGigabytesOfZeros", 4LL << 30, false, "16 MB without an Ogg page"},
                    JunkCase{"TwentyMegabytesOfFakePages", 20 << 20, true,
                             "its last page cannot be found"}),
    [](const testing::TestParamInfo<JunkCase> &i) { return std::string(i.param.name); });

} // namespace
