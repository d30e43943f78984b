// SPDX-License-Identifier: MIT
// Every sound backend of the list, chosen as --sound NAME:ARG chooses it: each must play a tune
// as the decoder made it (where what it played can be read back), stop when told before it
// writes, and be named by its own row here, so that a new backend cannot come without its test.
#include <gtest/gtest.h>

#include "cards.h"
#include "player_child.h"
#include "sound.h"
#include "status.h"
#include "tune.h"
#include "vorbis.h"
#include "wav_file.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct BackendRow {
    const char *name;
    // The ARG of NAME:ARG in the scratch directory `dir` ("" for none), and where the PCM that
    // it played can be read back ("" where it cannot: silence).
    std::function<std::string(const std::string &dir)> arg, played_at;
    size_t header = 0; // bytes before the PCM
};

const BackendRow rows[] = {
    {"oss", [](const std::string &d) { return d + "/dsp"; },
     [](const std::string &d) { return d + "/dsp.read"; }},
    {"alsa", [](const std::string &) { return std::string("default"); },
     [](const std::string &d) { return d + "/alsa.raw"; }},
    {"null", [](const std::string &) { return std::string(); },
     [](const std::string &) { return std::string(); }},
    {"wav", [](const std::string &d) { return d + "/out.wav"; },
     [](const std::string &d) { return d + "/out.wav"; }, 80},
    {"raw", [](const std::string &d) { return d + "/out:1.pcm"; },
     [](const std::string &d) { return d + "/out:1.pcm"; }},
};

const BackendRow *row_of(const char *name) {
    for (const BackendRow &r : rows)
        if (strcmp(r.name, name) == 0)
            return &r;
    return nullptr;
}

// The player in a child with the device chosen by `choice`; its status, standard error in `err`.
int play_in_child(const std::string &dir, const std::string &tune, const std::string &choice,
                  bool stopped_first, std::string *err) {
    int stop[2] = {-1, -1};
    if (stopped_first && pipe(stop) != 0)
        return -1;
    if (stop[1] >= 0)
        close(stop[1]);
    std::string err_path = dir + "/err";
    // The OSS device must be there: the player does not create it. A FIFO stands in for the
    // card, read at once into dsp.read.
    FifoDrain card(dir + "/dsp");
    PlayerChild pc;
    pc.tune = tune;
    pc.sound = choice;
    pc.sound_is_choice = true;
    pc.stop_fd = stop[0];
    pc.err_path = err_path;
    pc.home = alsa_file_home(dir, dir + "/alsa.raw");
    pc.dir = dir;
    pid_t child = fork_player(pc);
    if (stop[0] >= 0)
        close(stop[0]);
    int status = wait_exit(child, 20);
    write_file(dir + "/dsp.read", card.finish());
    *err = read_file(err_path);
    return status;
}

TEST(SoundBackends, EveryBackendOfTheListPlaysTheDecodersPcm) {
    size_t n = 0;
    for (; sound_backend(n); n++) {
        const SoundDevice *d = sound_backend(n);
        const BackendRow *row = row_of(d->name);
        if (!row) {
            ADD_FAILURE() << "the backend \"" << d->name << "\" has no row in this test";
            continue;
        }
        ScratchDir scratch{"backend"};
        std::string tune = make_tune(scratch.path, "tune", 2, 22050);
        ASSERT_FALSE(tune.empty());
        std::string arg = row->arg(scratch.path), choice = d->name;
        if (!arg.empty())
            choice += ":" + arg;
        std::string err;
        int status = play_in_child(scratch.path, tune, choice, false, &err);
        EXPECT_TRUE(exited_with(status, 0)) << choice << ": " << status << " " << err;
        EXPECT_EQ(err, "") << choice;
        std::string at = row->played_at(scratch.path);
        if (at.empty())
            continue;
        std::string played = read_file(at);
        ASSERT_GE(played.size(), row->header) << choice;
        EXPECT_TRUE(played.substr(row->header) == oggdec_raw(tune))
            << choice << ": what it played differs from oggdec's PCM";
    }
    EXPECT_EQ(n, sizeof rows / sizeof rows[0]) << "a row names a backend the list does not have";
}

TEST(SoundBackends, EveryBackendStopsBeforeItsFirstWriteWhenToldTo) {
    for (size_t i = 0; sound_backend(i); i++) {
        const SoundDevice *d = sound_backend(i);
        const BackendRow *row = row_of(d->name);
        if (!row)
            continue; // said by the test above
        ScratchDir scratch{"backend"};
        std::string tune = make_tune(scratch.path, "tune", 2, 22050);
        std::string arg = row->arg(scratch.path), choice = d->name;
        if (!arg.empty())
            choice += ":" + arg;
        std::string err;
        int status = play_in_child(scratch.path, tune, choice, true, &err);
        EXPECT_TRUE(exited_with(status, MUSIC_STOPPED)) << choice << ": " << status << " " << err;
        EXPECT_EQ(err, "") << choice;
        // The stop may come while the tune opens, before the device is even opened.
        std::string at = row->played_at(scratch.path);
        if (!at.empty()) {
            EXPECT_LE(read_file(at).size(), row->header) << choice << " played after its stop";
        }
    }
}

// NAME[:ARG] as --sound takes it: the name up to the first colon, the rest (colons too) as the
// device's argument.
TEST(SoundBackends, ChoosingByNameAndArgument) {
    struct Case {
        const char *choice;
        bool taken;
    } cases[] = {
        {"oss", true},  {"oss:/dev/dsp1", true}, {"alsa:hw:0,0", true},
        {"null", true}, {"wav:x.wav", true},     {"wav:", false},
        {":x", false},  {"pulse", false},        {"", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sound_select_choice(c.choice), c.taken) << c.choice;
        sound_select(nullptr);
    }
}

// A device the user named that does not open is a failure of its own, not the machine without
// sound that the list's fall-through to silence stands for.
TEST(SoundBackends, ANamedDeviceThatDoesNotOpenFails) {
    sound_select("oss", "/nonexistent/dsp");
    int rate = 44100, channels = 2, opened = -1;
    std::string err =
        stderr_of([&] { EXPECT_EQ(sound_open(&rate, &channels, -1, &opened), nullptr); });
    sound_select(nullptr);
    EXPECT_EQ(opened, SOUND_FAILED);
    EXPECT_EQ(err, "Could not open OSS device /nonexistent/dsp (No such file or directory): the "
                   "demo goes on in silence\n");
}

// Past 4 GiB of samples a WAV's 32-bit sizes cannot say the length: the device goes on, and the
// file becomes RF64 when it ends (WavSizes below).
TEST(SoundBackends, AWavFileGoesOnPastFourGigabytes) {
    const SoundDevice *wav = sound_find("wav");
    ASSERT_NE(wav, nullptr);
    sound_select("wav", "/dev/null");
    int rate = 44100, channels = 2, opened = -1;
    std::string err = stderr_of([&] { ASSERT_EQ(sound_open(&rate, &channels, -1, &opened), wav); });
    EXPECT_EQ(err, "");
    std::string chunk(64 << 20, '\0');
    long long written = 0;
    int r = SOUND_DONE;
    err = stderr_of([&] {
        while (r == SOUND_DONE && written < (4LL << 30) + (64 << 20)) {
            r = wav->write_all(chunk.data(), chunk.size(), -1);
            if (r == SOUND_DONE)
                written += (long long)chunk.size();
        }
        wav->close(false);
    });
    sound_select(nullptr);
    EXPECT_EQ(r, SOUND_DONE);
    EXPECT_EQ(written, (4LL << 30) + (64 << 20));
    EXPECT_EQ(err, "");
}

unsigned long long le_at(const std::string &s, size_t at, int n) {
    unsigned long long v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | (unsigned char)s[at + i];
    return v;
}

// The one WAV writer's two users: the capture's soundtrack, whose header says its size from the
// start, and the wav: device, which learns it at the end and keeps the room for RF64. For each
// size both say the same format and the same length, the plain way or through ds64.
struct WavSize {
    const char *name;
    unsigned long long data_bytes;
    bool rf64; // what the device's file becomes
};

void PrintTo(const WavSize &c, std::ostream *os) {
    *os << c.name;
}

class WavSizes : public testing::TestWithParam<WavSize> {};

TEST_P(WavSizes, TheDeviceAndTheCaptureSayTheSameLength) {
    const WavSize &c = GetParam();
    ScratchDir scratch{"wav"};
    std::string path = scratch.path + "/out.wav";
    WavWriter w;
    ASSERT_TRUE(wav_create(&w, path.c_str(), 48000, 2));
    ASSERT_TRUE(wav_append(&w, "\1\0\2\0", 4));
    // As if that many had been written: the header is all that depends on it.
    w.data_bytes = c.data_bytes;
    ASSERT_TRUE(wav_finish(&w));
    std::string device = read_file(path).substr(0, 80);
    std::string capture = wav_header(48000, 2, c.data_bytes, wav_needs_rf64(c.data_bytes));
    ASSERT_EQ(device.size(), 80u);
    EXPECT_EQ(device.substr(0, 4), c.rf64 ? "RF64" : "RIFF");
    // The same fmt chunk.
    EXPECT_EQ(device.substr(48, 24), capture.substr(capture.size() - 32, 24));
    if (c.rf64) {
        EXPECT_EQ(device.substr(12, 4), "ds64");
        EXPECT_EQ(le_at(device, 28, 8), c.data_bytes);
        EXPECT_EQ(le_at(device, 36, 8), c.data_bytes / 4);
        EXPECT_EQ(le_at(device, 76, 4), 0xffffffffull);
        EXPECT_EQ(device, capture) << "the two RF64 headers differ";
    } else {
        EXPECT_EQ(device.substr(12, 4), "JUNK");
        EXPECT_EQ(le_at(device, 4, 4), c.data_bytes + 72);
        EXPECT_EQ(le_at(device, 76, 4), c.data_bytes);
        EXPECT_EQ(le_at(capture, capture.size() - 4, 4), c.data_bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WavSizes,
    testing::Values(WavSize{"FourSamples", 4, false}, WavSize{"AnHour", 3600ull * 192000, false},
                    WavSize{"JustFitsBesideItsJunk", 0xffffffffull - 72 - 3, false},
                    WavSize{"PastFourGigabytes", (4ull << 30) + 4, true},
                    WavSize{"ADay", 86400ull * 192000, true}),
    [](const testing::TestParamInfo<WavSize> &i) { return std::string(i.param.name); });

} // namespace
