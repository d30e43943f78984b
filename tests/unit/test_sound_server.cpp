// The ALSA path through a real sound server: a private PipeWire daemon (with WirePlumber to link
// the streams, both without D-Bus) whose only sink writes what it plays into a FIFO that the test
// reads. What reaches the sink must be the decoder's PCM, bit for bit, and its first sample must
// come soon after the player's first write.
#include <gtest/gtest.h>

#include "proc.h"
#include "status.h"
#include "tune.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The daemon: no hardware, a dummy driver at the demo's own rate, and one sink, a pipe tunnel
// that writes each cycle's samples into the FIFO the moment it plays them. %s: the FIFO. Its data
// thread (and the player's, through the client's own configuration) runs at a real-time priority
// where that is allowed: on a loaded machine the graph would otherwise drop cycles.
const char *kDaemonConf = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 44100
    default.clock.quantum = 1024
    default.clock.min-quantum = 256
    default.clock.max-quantum = 2048
    support.dbus = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt args = { rt.prio = 88 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access args = { } }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-pipe-tunnel
        args = {
            tunnel.mode = sink
            pipe.filename = "%s"
            audio.format = S16LE
            audio.rate = 44100
            audio.channels = 2
            audio.position = [ FL FR ]
            stream.props = { node.name = "plovika-sink" }
        }
    }
]
context.objects = [
    { factory = metadata args = { metadata.name = default } }
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Dummy-Driver priority.driver = 20000 } }
]
context.exec = [ ]
)";

bool replace_in(const std::string &path, const std::string &from, const std::string &to) {
    std::string text = read_file(path);
    size_t at = text.find(from);
    if (at == std::string::npos)
        return false;
    write_file(path, text.replace(at, from.size(), to));
    return true;
}

// Debian's WirePlumber configuration without what needs D-Bus or hardware: no device monitors,
// no portal, no Bluetooth.
bool session_manager_conf(const std::string &dir) {
    std::error_code ec;
    fs::copy("/usr/share/wireplumber", dir, fs::copy_options::recursive, ec);
    return !ec &&
           replace_in(dir + "/wireplumber.conf", "#support.dbus  = true",
                      "support.dbus  = false") &&
           replace_in(dir + "/wireplumber.conf", "{ name = bluetooth.lua, type = config/lua }",
                      "") &&
           replace_in(dir + "/main.lua.d/50-default-access-config.lua",
                      "[\"enable-flatpak-portal\"] = true",
                      "[\"enable-flatpak-portal\"] = false") &&
           replace_in(dir + "/main.lua.d/90-enable-all.lua", "\nalsa_monitor.enable()", "\n") &&
           replace_in(dir + "/main.lua.d/90-enable-all.lua", "\nv4l2_monitor.enable()", "\n") &&
           replace_in(dir + "/main.lua.d/90-enable-all.lua", "\nlibcamera_monitor.enable()", "\n");
}

bool until(const std::function<bool()> &done, double seconds) {
    auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * time_scale());
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

double monotonic_now() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

size_t first_sound(const std::string &pcm) {
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        if (pcm[i] || pcm[i + 1])
            return i / 4;
    return std::string::npos;
}

// The sink's FIFO, read as it comes, with the time its first sound arrived.
struct SinkReader {
    std::string bytes;
    double first_sound_at = -1;
    std::atomic<bool> stop{false};
    std::thread thread;

    void start(int fd) {
        thread = std::thread([this, fd] {
            char chunk[65536];
            while (!stop) {
                struct pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, 10) <= 0)
                    continue;
                ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0)
                    continue;
                double now = monotonic_now();
                size_t before = bytes.size();
                bytes.append(chunk, n);
                if (first_sound_at < 0 &&
                    first_sound(bytes.substr(before & ~3u)) != std::string::npos)
                    first_sound_at = now;
            }
        });
    }
    ~SinkReader() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
};

// A private server: its own runtime directory, no session bus, and a home of its own, where the
// session manager keeps what it learnt of streams. The daemon and WirePlumber end with the test.
class SoundServer : public testing::Test {
  protected:
    ScratchDir scratch{"pipewire"};
    std::string dir = scratch.path, run_dir = dir + "/run", fifo = dir + "/sink.fifo";
    std::vector<std::string> env;
    std::vector<pid_t> pids; // daemon, session manager
    int sink_fd = -1;
    SinkReader sink;

    void SetUp() override {
        for (const char *tool : {"/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pw-link"})
            if (access(tool, X_OK) != 0)
                GTEST_SKIP() << "no " << tool;
        if (access("/usr/share/alsa/alsa.conf.d/50-pipewire.conf", R_OK) != 0)
            GTEST_SKIP() << "no PipeWire plugin for ALSA (pipewire-alsa)";
        mkdir(run_dir.c_str(), 0700);
        char conf[4096];
        snprintf(conf, sizeof conf, kDaemonConf, fifo.c_str());
        write_file(dir + "/pipewire.conf", conf);
        ASSERT_TRUE(session_manager_conf(dir + "/wireplumber"));
        // ALSA's "default" is the PipeWire plugin, whatever the machine's own configuration says.
        write_file(dir + "/asoundrc", "</usr/share/alsa/alsa.conf>\n"
                                      "</usr/share/alsa/alsa.conf.d/50-pipewire.conf>\n"
                                      "pcm.!default { type pipewire }\n");
        env = {"XDG_RUNTIME_DIR=" + run_dir,
               "DBUS_SESSION_BUS_ADDRESS=",
               "PIPEWIRE_REMOTE=pipewire-0",
               "ALSA_CONFIG_PATH=" + dir + "/asoundrc",
               "HOME=" + dir,
               "XDG_STATE_HOME=" + dir + "/state",
               "XDG_CONFIG_HOME=" + dir + "/config",
               "XDG_DATA_HOME=" + dir + "/data"};
        ASSERT_GT(start({"pipewire", "-c", dir + "/pipewire.conf"}), 0);
        ASSERT_TRUE(until([&] { return access(fifo.c_str(), F_OK) == 0; }, 5))
            << read_file(dir + "/pipewire.log");
        // A pipe of a megabyte (six seconds of sound): the sink never waits for the test.
        sink_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(sink_fd, 0);
        fcntl(sink_fd, F_SETPIPE_SZ, 1 << 20);
        sink.start(sink_fd);
        ASSERT_GT(start({"wireplumber"}, {"WIREPLUMBER_CONFIG_DIR=" + dir + "/wireplumber"}), 0);
        auto ports = [&] {
            ProcSpec spec;
            spec.argv = {"pw-link", "-i"};
            spec.env = env;
            return run(spec, 5).out;
        };
        ASSERT_TRUE(until(
            [&] { return ports().find("plovika-sink:playback_FR") != std::string::npos; }, 10))
            << "the session manager never set the sink up: " << read_file(dir + "/wireplumber.log");
    }
    void TearDown() override {
        sink.stop = true;
        if (sink.thread.joinable())
            sink.thread.join();
        if (sink_fd >= 0)
            close(sink_fd);
        for (auto p = pids.rbegin(); p != pids.rend(); ++p) {
            kill(*p, SIGCONT);
            kill(*p, SIGTERM);
            if (wait_exit(*p, 5) == -1)
                ADD_FAILURE() << "a sound server process did not end";
        }
    }
    pid_t start(std::vector<std::string> argv, std::vector<std::string> more_env = {}) {
        ProcSpec spec;
        spec.argv = std::move(argv);
        spec.env = env;
        spec.env.insert(spec.env.end(), more_env.begin(), more_env.end());
        spec.dir = dir;
        spec.err_path = dir + "/" + fs::path(spec.argv[0]).filename().string() + ".log";
        spec.die_with_parent = true;
        pid_t p = spawn(spec);
        if (p > 0)
            pids.push_back(p);
        return p;
    }
    // The player through ALSA, its tune and device open, waiting for the go on the FIFO it
    // returns (open for writing); with `stop`, that FIFO is its music_stop_fd afterwards.
    int start_player(const std::string &tune, bool stop, pid_t *player) {
        std::string go = dir + "/go";
        mkfifo(go.c_str(), 0600);
        ProcSpec spec;
        spec.argv = {PLAY_TUNE, tune, "unused", stop ? "stoppable" : "wait", "alsa"};
        spec.env = env;
        spec.in_path = go;
        spec.out_path = dir + "/player.out";
        spec.err_path = dir + "/player.err";
        *player = spawn(spec);
        return *player > 0 ? open(go.c_str(), O_WRONLY) : -1;
    }
};

TEST_F(SoundServer, TheSinkGetsTheDecodersPcmSoonAfterTheFirstWrite) {
    std::string tune = make_tune(dir, "tune", 2, 88200);
    ASSERT_FALSE(tune.empty());
    std::string ref = oggdec_raw(tune);
    pid_t p;
    int go_fd = start_player(tune, false, &p);
    ASSERT_GE(go_fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(write(go_fd, "g", 1), 1);
    close(go_fd);
    int status = wait_exit(p, 20);
    EXPECT_TRUE(exited_with(status, 0)) << status << " " << read_file(dir + "/player.err");
    EXPECT_EQ(read_file(dir + "/player.err"), "");
    // The player's go line: its first write follows at once.
    double first_write = std::stod("0" + read_file(dir + "/player.out"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sink.stop = true;
    sink.thread.join();

    size_t heard = first_sound(sink.bytes), decoded = first_sound(ref);
    ASSERT_NE(heard, std::string::npos) << "nothing reached the sink";
    ASSERT_NE(decoded, std::string::npos);
    ASSERT_GE(heard, decoded);
    size_t at = (heard - decoded) * 4;
    ASSERT_GE(sink.bytes.size(), at + ref.size()) << "the sink got less than the tune";
    size_t same = 0;
    while (same < ref.size() && sink.bytes[at + same] == ref[same])
        same++;
    EXPECT_EQ(same, ref.size()) << "the sink's PCM differs from the decoder's from frame "
                                << same / 4 << " of " << ref.size() / 4;
    EXPECT_EQ(first_sound(sink.bytes.substr(at + ref.size())), std::string::npos)
        << "more came after the tune";

    double delay_ms = (sink.first_sound_at - first_write) * 1000;
    printf("first write to first sample played by the sink: %.1f ms\n", delay_ms);
    RecordProperty("first_sample_ms", std::to_string(delay_ms));
    EXPECT_GT(delay_ms, 0);
    EXPECT_LT(delay_ms, 250 * time_scale()) << "more than the player's ALSA buffer";
}

// The sound server stops taking samples (its daemon stopped dead) while the player waits to
// write: the stop must get the player out all the same.
TEST_F(SoundServer, AStopGetsThePlayerOutOfAStalledServer) {
    std::string tune = make_tune(dir, "tune", 2, 44100 * 10);
    ASSERT_FALSE(tune.empty());
    pid_t p;
    int go_fd = start_player(tune, true, &p);
    ASSERT_GE(go_fd, 0);
    ASSERT_EQ(write(go_fd, "g", 1), 1);
    ASSERT_TRUE(until([&] { return sink.first_sound_at > 0; }, 5)) << "nothing was played";
    kill(pids.front(), SIGSTOP);
    // A quarter of a second of buffer fills, then the player waits on a server that never asks.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, WNOHANG), 0) << "the player ended before its stop";
    double t0 = monotonic_now();
    close(go_fd);
    status = wait_exit(p, 3);
    double took_ms = (monotonic_now() - t0) * 1000;
    kill(pids.front(), SIGCONT);
    EXPECT_TRUE(exited_with(status, 2)) << status << " " << read_file(dir + "/player.err");
    printf("stop to the player's end, the server stalled: %.1f ms\n", took_ms);
    EXPECT_LT(took_ms, 100 * time_scale());
}

} // namespace
