// SPDX-License-Identifier: MIT
// The ALSA path through a real sound server: a private PipeWire daemon (with WirePlumber to link
// the streams, both without D-Bus) whose only sink writes what it plays into a FIFO that the test
// reads. What reaches the sink must be the decoder's PCM, bit for bit, and its first sample must
// come soon after the player's first write.
#include <gtest/gtest.h>

#include "cards.h"
#include "demo.h"
#include "pipewire.h"
#include "player_child.h"
#include "proc.h"
#include "status.h"
#include "tune.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A private server for each test; the daemon and WirePlumber end with the test.
class SoundServer : public testing::Test {
  protected:
    PipeWireServer pw;
    std::string dir;

    void SetUp() override {
        std::string why;
        if (!pipewire_installed(&why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(start_pipewire_server(pw, &why)) << why;
        dir = pw.dir;
    }
    void TearDown() override {
        EXPECT_TRUE(stop_pipewire_server(pw)) << "a sound server process did not end";
    }
    // The player through ALSA, its tune and device open, waiting for the go on the FIFO it
    // returns (open for writing); with `stop`, that FIFO is its music_stop_fd afterwards.
    int start_player(const std::string &tune, bool stop, pid_t *player) {
        std::string go = dir + "/go";
        mkfifo(go.c_str(), 0600);
        ProcSpec cmd;
        cmd.argv = {PLAY_TUNE, tune, "unused", stop ? "stoppable" : "wait", "alsa"};
        cmd.env = pw.client_env;
        cmd.in_path = go;
        cmd.out_path = dir + "/player.out";
        cmd.err_path = dir + "/player.err";
        *player = spawn(cmd);
        return *player > 0 ? open(go.c_str(), O_WRONLY) : -1;
    }
    // A ten-second tune started and heard at the sink: the go FIFO's end in *go_fd.
    void start_playing(bool stop, pid_t *player, int *go_fd) {
        std::string tune = make_tune(dir, "tune", 2, 44100 * 10);
        ASSERT_FALSE(tune.empty());
        *go_fd = start_player(tune, stop, player);
        ASSERT_GE(*go_fd, 0);
        ASSERT_EQ(write(*go_fd, "g", 1), 1);
        ASSERT_TRUE(wait_until([&] { return first_sound(pw.recorded()) != std::string::npos; }, 5))
            << "nothing was played: " << read_file(dir + "/player.err");
    }
};

TEST_F(SoundServer, TheSinkGetsTheDecodersPcmSoonAfterTheFirstWrite) {
    std::string tune = make_tune(dir, "tune", 2, 88200);
    ASSERT_FALSE(tune.empty());
    std::string ref = oggdec_raw(tune);
    pid_t p;
    int go_fd = start_player(tune, false, &p);
    ASSERT_GE(go_fd, 0);
    // Tune and device open, the player waits for its go.
    ASSERT_TRUE(wait_until([&] { return process_waits_on_pipe(p); }, 10));
    ASSERT_EQ(write(go_fd, "g", 1), 1);
    close(go_fd);
    int status = wait_exit(p, 20);
    EXPECT_TRUE(exited_with(status, 0)) << status << " " << read_file(dir + "/player.err");
    EXPECT_EQ(read_file(dir + "/player.err"), "");
    // The player's go line: its first write follows at once.
    double first_write = std::stod("0" + read_file(dir + "/player.out"));
    size_t decoded = first_sound(ref);
    ASSERT_NE(decoded, std::string::npos);
    // The sink plays in real time after the player's end: wait until the whole tune is in.
    std::string played;
    wait_until(
        [&] {
            played = pw.recorded();
            size_t h = first_sound(played);
            return h != std::string::npos && h >= decoded &&
                   played.size() >= (h - decoded) * 4 + ref.size();
        },
        5);

    size_t heard = first_sound(played);
    ASSERT_NE(heard, std::string::npos) << "nothing reached the sink";
    ASSERT_GE(heard, decoded);
    size_t at = (heard - decoded) * 4;
    ASSERT_GE(played.size(), at + ref.size()) << "the sink got less than the tune";
    size_t same = 0;
    while (same < ref.size() && played[at + same] == ref[same])
        same++;
    EXPECT_EQ(same, ref.size()) << "the sink's PCM differs from the decoder's from frame "
                                << same / 4 << " of " << ref.size() / 4;
    EXPECT_EQ(first_sound(played.substr(at + ref.size())), std::string::npos)
        << "more came after the tune";

    double delay_ms = pw.arrived_ms(heard) - first_write * 1000;
    printf("first write to first sample played by the sink: %.1f ms\n", delay_ms);
    RecordProperty("first_sample_ms", std::to_string(delay_ms));
    EXPECT_GT(delay_ms, 0);
    EXPECT_LT(delay_ms, 250 * time_scale()) << "more than the player's ALSA buffer";
}

// The sound server stops taking samples (its daemon stopped dead) while the player waits to
// write: the stop must get the player out all the same.
TEST_F(SoundServer, AStopGetsThePlayerOutOfAStalledServer) {
    pid_t p;
    int go_fd;
    ASSERT_NO_FATAL_FAILURE(start_playing(true, &p, &go_fd));
    kill(pw.daemon, SIGSTOP);
    // A quarter of a second of buffer fills, then the player waits on a server that never asks:
    // every thread of it asleep.
    ASSERT_TRUE(wait_until([&] { return process_asleep(p); }, 5));
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, WNOHANG), 0) << "the player ended before its stop";
    auto t0 = std::chrono::steady_clock::now();
    close(go_fd);
    status = wait_exit(p, 3);
    double took_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    kill(pw.daemon, SIGCONT);
    EXPECT_TRUE(exited_with(status, 2)) << status << " " << read_file(dir + "/player.err");
    printf("stop to the player's end, the server stalled: %.1f ms\n", took_ms);
    EXPECT_LT(took_ms, 100 * time_scale());
}

// The sound server dies while the player plays: one line naming the device and why, within a
// second, and a failure (status 1), not a tune played in silence.
TEST_F(SoundServer, AServerThatDiesWhilePlayingIsAFailure) {
    pid_t p;
    int go_fd;
    ASSERT_NO_FATAL_FAILURE(start_playing(false, &p, &go_fd));
    close(go_fd);
    kill(pw.session, SIGKILL);
    kill(pw.daemon, SIGKILL);
    auto t0 = std::chrono::steady_clock::now();
    int status = wait_exit(p, 5);
    double took_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::string err = read_file(dir + "/player.err");
    printf("server killed to the player's end: %.1f ms: %s", took_ms, err.c_str());
    EXPECT_TRUE(exited_with(status, 1)) << status << " " << err;
    EXPECT_EQ(err.rfind("Sound device default failed: ", 0), 0u) << err;
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
    EXPECT_LT(took_ms, 1000 * time_scale());
}

// With a sound server running, the devices tried in turn put ALSA (through the server's plugin)
// before the OSS device, so that the sound goes through the desktop's mixer: the OSS device here
// is a FIFO that is there and read, and gets nothing.
TEST_F(SoundServer, ARunningServerComesBeforeTheOssDevice) {
    std::string tune = make_tune(dir, "tune", 2, 22050);
    ASSERT_FALSE(tune.empty());
    FifoDrain oss(dir + "/dsp");
    PlayerChild pc;
    pc.tune = tune;
    pc.oss_path = oss.path;
    pc.sound = "";
    pc.err_path = dir + "/player.err";
    std::vector<std::string> env = pw.client_env;
    pc.setup = [&] {
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
    };
    int status = wait_exit(fork_player(pc), 20);
    std::string err = read_file(pc.err_path);
    EXPECT_TRUE(exited_with(status, 0)) << status << " " << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(oss.finish(), "") << "the OSS device played past the sound server";
    EXPECT_TRUE(wait_until([&] { return first_sound(pw.recorded()) != std::string::npos; }, 5))
        << "nothing reached the server's sink";
}

} // namespace

namespace {

// The properties block of the first object in pw-dump's JSON that holds `key`: `value`.
std::string props_with(const std::string &dump, const std::string &key, const std::string &value) {
    size_t at = dump.find("\"" + key + "\": \"" + value + "\"");
    if (at == std::string::npos)
        return "";
    size_t from = dump.rfind("\"props\": {", at);
    if (from == std::string::npos)
        return "";
    int depth = 0;
    for (size_t i = dump.find('{', from); i < dump.size(); i++) {
        depth += dump[i] == '{' ? 1 : dump[i] == '}' ? -1 : 0;
        if (depth == 0)
            return dump.substr(from, i + 1 - from);
    }
    return "";
}

// The mixer names the stream after the demo, with a game's role and the desktop entry's icon.
TEST_F(SoundServer, TheStreamCarriesTheDemosNameRoleAndIcon) {
    pid_t p;
    int go_fd;
    ASSERT_NO_FATAL_FAILURE(start_playing(true, &p, &go_fd));
    RunResult dump = run({"pw-dump"}, pw.client_env, 10);
    close(go_fd);
    EXPECT_TRUE(exited_with(wait_exit(p, 5), 2));
    std::string props = props_with(dump.out, "media.name", "PLOVIKA");
    ASSERT_NE(props, "") << "no object is named PLOVIKA: " << dump.err;
    for (const char *want : {"\"media.role\": \"Game\"", "\"application.icon-name\": \"plovika\"",
                             "\"application.name\": \"PLOVIKA\"", "\"media.class\": \"Stream/"})
        EXPECT_NE(props.find(want), std::string::npos) << want << " is not in " << props;
}

} // namespace

namespace {

// A mixer's way in, as a desktop's mixer has it, for each way the stream may reach the server:
// ALSA's pulse plugin, its pipewire plugin, and the devices tried in turn where the server runs.
struct NamingCase {
    const char *name;
    const char *pcm; // the ALSA PCM; "" for the devices tried in turn
};

const NamingCase naming_cases[] = {
    {"ThroughThePulsePlugin", "pulse"},
    {"ThroughThePipeWirePlugin", "pipewire"},
    {"ByTheDefaultOrder", ""},
};

void PrintTo(const NamingCase &c, std::ostream *os) {
    *os << c.name;
}

class SoundStreamName : public SoundServer, public testing::WithParamInterface<NamingCase> {
  protected:
    void SetUp() override {
        std::string why;
        if (!pulse_installed(&why))
            GTEST_SKIP() << why;
        ASSERT_NO_FATAL_FAILURE(SoundServer::SetUp());
        ASSERT_TRUE(start_pulse_server(pw, &why)) << why;
    }
};

// pactl's block ("Client #12", "Sink Input #40") that holds `mark`; "" if there is none.
std::string block_with(const std::string &list, const std::string &mark) {
    size_t at = list.find(mark);
    if (at == std::string::npos)
        return "";
    size_t from = list.rfind("\n\n", at);
    from = from == std::string::npos ? 0 : from + 2;
    size_t to = list.find("\n\n", at);
    return list.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The player's client and its stream as pactl lists them. A PipeWire stream's own properties
// need not name the process: the stream is found through its client's number.
void client_and_stream(const std::vector<std::string> &env, pid_t pid, std::string *client,
                       std::string *stream) {
    std::string pid_mark = "application.process.id = \"" + std::to_string(pid) + "\"";
    *client = block_with(run({"pactl", "list", "clients"}, env, 5).out, pid_mark);
    *stream = "";
    if (client->rfind("Client #", 0) != 0)
        return;
    std::string number = client->substr(8, client->find('\n') - 8);
    *stream =
        block_with(run({"pactl", "list", "sink-inputs"}, env, 5).out, "\tClient: " + number + "\n");
}

// The value of `key` in a pactl block.
std::string property(const std::string &block, const std::string &key) {
    size_t at = block.find("\t" + key + " = \"");
    if (at == std::string::npos)
        return "(none)";
    at += key.size() + 5;
    return block.substr(at, block.find('"', at) - at);
}

// The mixer lists the player's client and its stream as "PLOVIKA", whichever plugin carries it.
// (Through the pulse plugin the stream's media.name stays "ALSA Playback": the plugin gives it
// that name, which no environment goes over.)
TEST_P(SoundStreamName, TheMixerListsTheStreamAndItsClientAsPlovika) {
    const NamingCase &c = GetParam();
    std::string tune = make_tune(dir, "tune", 2, 44100 * 10);
    ASSERT_FALSE(tune.empty());
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    PlayerChild pc;
    pc.tune = tune;
    pc.oss_path = dir + "/no-dsp";
    pc.sound = *c.pcm ? "alsa" : "";
    pc.sound_arg = c.pcm;
    pc.stop_fd = stop[0];
    pc.close_in_child = {stop[1]};
    pc.err_path = dir + "/player.err";
    std::vector<std::string> env = pw.client_env;
    pc.setup = [&] {
        for (const std::string &e : env)
            putenv(strdup(e.c_str()));
    };
    pid_t p = fork_player(pc);
    close(stop[0]);
    ASSERT_GT(p, 0);
    std::string client, input;
    bool listed = wait_until(
        [&] {
            client_and_stream(env, p, &client, &input);
            return input != "";
        },
        10);
    close(stop[1]);
    int status = wait_exit(p, 5);
    std::string err = read_file(pc.err_path);
    ASSERT_TRUE(listed) << "the mixer lists no stream of the player: " << err << client;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(property(input, "application.name"), "PLOVIKA") << input;
    EXPECT_EQ(property(client, "application.name"), "PLOVIKA") << client;
}

INSTANTIATE_TEST_SUITE_P(Plugins, SoundStreamName, testing::ValuesIn(naming_cases),
                         [](const testing::TestParamInfo<NamingCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
