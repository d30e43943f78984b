// SPDX-License-Identifier: MIT
// Every sound backend of the list, chosen as --sound NAME:ARG chooses it: each must play a tune
// as the decoder made it (where what it played can be read back), stop when told before it
// writes, and be named by its own row here, so that a new backend cannot come without its test.
#include <gtest/gtest.h>

#include "player_child.h"
#include "sound.h"
#include "status.h"
#include "tune.h"
#include "vorbis.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct BackendRow {
    const char *name;
    // The ARG of NAME:ARG in the scratch directory `dir` ("" for none), and where the PCM that
    // it played can be read back ("" where it cannot: silence).
    std::function<std::string(const std::string &dir)> arg, played_at;
    size_t header = 0; // bytes before the PCM
};

// A private ALSA configuration whose default PCM writes into a file, under HOME.
std::string alsa_to_file(const std::string &dir) {
    std::string home = dir + "/home";
    mkdir(home.c_str(), 0700);
    write_file(home + "/.asoundrc", "pcm.!default {\n    type file\n    slave.pcm \"null\"\n"
                                    "    file \"" +
                                        dir + "/alsa.raw\"\n    format \"raw\"\n}\n");
    return home;
}

const BackendRow rows[] = {
    {"oss", [](const std::string &d) { return d + "/dsp"; },
     [](const std::string &d) { return d + "/dsp"; }},
    {"alsa", [](const std::string &) { return std::string("default"); },
     [](const std::string &d) { return d + "/alsa.raw"; }},
    {"null", [](const std::string &) { return std::string(); },
     [](const std::string &) { return std::string(); }},
    {"wav", [](const std::string &d) { return d + "/out.wav"; },
     [](const std::string &d) { return d + "/out.wav"; }, 44},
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
    // The OSS device must be there: the player does not create it.
    write_file(dir + "/dsp", "");
    PlayerChild pc;
    pc.tune = tune;
    pc.sound = choice;
    pc.sound_is_choice = true;
    pc.stop_fd = stop[0];
    pc.err_path = err_path;
    pc.home = alsa_to_file(dir);
    pc.dir = dir;
    pid_t child = fork_player(pc);
    if (stop[0] >= 0)
        close(stop[0]);
    int status = wait_exit(child, 20);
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
    EXPECT_EQ(err, "No sound device: the demo goes on in silence\n");
}

// A WAV header's sizes are 32-bit: past 4 GiB of samples the file would lie about its length,
// so the device refuses the write that would take it there, in one line.
TEST(SoundBackends, AWavFileStopsShortOfFourGigabytes) {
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
        while (r == SOUND_DONE && written < (5LL << 30)) {
            r = wav->write_all(chunk.data(), chunk.size(), -1);
            if (r == SOUND_DONE)
                written += (long long)chunk.size();
        }
    });
    wav->close(false);
    sound_select(nullptr);
    EXPECT_EQ(r, SOUND_FAILED);
    EXPECT_EQ(written, (4LL << 30) - (64 << 20)) << "the last whole chunk before 4 GiB";
    EXPECT_EQ(err, "Sound device /dev/null failed: a WAV file holds at most 4 GiB of samples\n");
}

} // namespace
