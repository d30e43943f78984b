// SPDX-License-Identifier: MIT
// The real program with its music: run as root in a private mount namespace whose /dev holds a
// FIFO of the test's as "dsp", which the test reads at the stream's rate like a sound card. How
// the two processes end with the music and the keys, a missing device, and how soon after the
// render process starts its clock the first samples reach the device. The same through ALSA into
// a private PipeWire server: what its sink gets, and when.
#include <gtest/gtest.h>

#include "demo.h"
#include "pipewire.h"
#include "rig.h"
#include "strace.h"
#include "tune.h"
#include "xserver.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

const double kUp = 20; // the window comes up after a GL context and six pictures

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A sound card's worth of pacing: the test takes the samples at 176400 bytes per second from the
// first byte on; the pipe's own 64 KiB stand in for the card's buffer.
struct PacedDevice {
    std::string path;
    std::thread reader;
    std::atomic<bool> stop{false}, opened{false}, eof{false};
    // A card that stops taking samples: the reader keeps its end open and reads no more.
    std::atomic<bool> stalled{false};
    std::mutex lock;
    std::string bytes;
    Clock::time_point first_byte, end;
    // Where the card fell more than 50 ms behind its own pace (its reader or the player kept off
    // the processor by a loaded machine), in bytes read by then: a real card is never late, so
    // what the player does to catch up there is the machine's doing, not the player's.
    std::vector<size_t> late_at;

    explicit PacedDevice(const std::string &fifo) : path(fifo) {
        mkfifo(path.c_str(), 0666);
        reader = std::thread([this] { run(); });
    }
    ~PacedDevice() {
        stop = true;
        // A reader still waiting in its open is let go by a writer that comes and goes.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        reader.join();
        if (fd >= 0)
            close(fd);
    }
    size_t size() {
        std::lock_guard<std::mutex> g(lock);
        return bytes.size();
    }
    std::string all() {
        std::lock_guard<std::mutex> g(lock);
        return bytes;
    }
    void run() {
        // Where real-time scheduling is refused, late_at tells the tests where it was late.
        keep_pace_as_a_card();
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0 || stop) {
            if (fd >= 0)
                close(fd);
            return;
        }
        opened = true;
        char chunk[4096];
        size_t got = 0;
        bool was_late = false;
        while (!stop) {
            size_t allowed = got == 0 ? sizeof chunk : (size_t)(since(first_byte) * 176400);
            // A card takes whole frames, so what it leaves in the pipe is whole frames too.
            allowed -= allowed % 4;
            bool late = got > 0 && allowed - std::min(allowed, got) > 176400 / 20;
            if (late && !was_late) {
                std::lock_guard<std::mutex> g(lock);
                late_at.push_back(got);
            }
            was_late = late;
            if (got >= allowed || stalled) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            size_t want = allowed - got < sizeof chunk ? allowed - got : sizeof chunk;
            ssize_t n = read(fd, chunk, want);
            if (n <= 0) {
                end = Clock::now();
                eof = true;
                break;
            }
            if (got == 0)
                first_byte = Clock::now();
            got += n;
            std::lock_guard<std::mutex> g(lock);
            bytes.append(chunk, n);
        }
        close(fd);
    }
};

// Inside the namespace: a bare /dev of its own with the few nodes a program expects, "dsp" bound
// to the test's FIFO when there is one, then the program (under strace when asked).
const char *kNamespaceScript =
    "mount -t tmpfs -o mode=755 tmpfs /dev || exit 125\n"
    "mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 &&\n"
    "  mknod -m 666 /dev/random c 1 8 && mknod -m 666 /dev/urandom c 1 9 || exit 125\n"
    "ln -s /proc/self/fd /dev/fd\n"
    "if [ -n \"$1\" ]; then touch /dev/dsp && mount --bind \"$1\" /dev/dsp || exit 125; fi\n"
    "if [ -n \"$4\" ]; then trap '' INT; fi\n"
    "program=$2 log=$3; shift 4\n"
    "if [ -n \"$log\" ]; then exec strace -f -ttt -x -e trace=write,openat,read -o \"$log\" "
    "\"$program\" \"$@\"; fi\n"
    "exec \"$program\" \"$@\"\n";

// The program started as start_demo starts it, but through unshare. unshare and sh both exec,
// so the started command is the program's music process itself (or strace, when tracing).
// Without `env` of its own (a sound server's) ALSA has an empty configuration: without the
// device there is then nowhere else to play, on any machine.
Demo start_in_namespace(const std::string &display, const std::string &workdir,
                        const std::string &device_fifo, const std::string &strace_log = "",
                        bool sigint_ignored = false, std::vector<std::string> env = {},
                        const std::vector<std::string> &args = {}) {
    if (env.empty()) {
        std::string alsa_conf = workdir + "/alsa.conf";
        write_file(alsa_conf, "");
        env = {"ALSA_CONFIG_PATH=" + alsa_conf};
    }
    std::vector<std::string> argv = {
        "/usr/bin/unshare",       "-m", "--",        "/bin/sh",      "-c",
        kNamespaceScript,         "sh", device_fifo, PLOVIKA_BINARY, strace_log,
        sigint_ignored ? "1" : ""};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_demo(display, workdir, env, argv);
}

// The pictures the build made, and a tune of the test's own as "yo.ogg".
std::string make_music_workdir(int frames, std::string *tune) {
    std::string dir = make_workdir(false);
    std::string pics = std::string(PLOVIKA_DEMO_DIR) + "/pictures";
    if (symlink(pics.c_str(), (dir + "/pictures").c_str()) != 0)
        perror("symlink");
    *tune = make_tune(dir, "tune", 2, frames);
    if (!tune->empty() && rename(tune->c_str(), (dir + "/yo.ogg").c_str()) == 0)
        *tune = dir + "/yo.ogg";
    return dir;
}

// The music tests' rig: the program in a private mount namespace whose /dev/dsp is the test's
// paced FIFO.
struct Rig : DemoRig {
    std::string tune;
    std::unique_ptr<PacedDevice> device;

    ~Rig() override {
        kill_demo(demo);
        device.reset();
    }
    // False (and a reason) where the test cannot run: not root, or no private namespace.
    // On the dummy Xorg (`dummy`) the video mode is really switched and can be checked.
    bool up(std::string *why, bool dummy = false) {
        if (geteuid() != 0) {
            *why = "needs root for a private mount namespace";
            return false;
        }
        if (!exited_with(run({"unshare", "-m", "mount", "-t", "tmpfs", "tmpfs", "/dev"}).status,
                         0)) {
            *why = "no private mount namespace with a /dev of its own here";
            return false;
        }
        *why = dummy ? "no dummy Xorg: " : "no Xvfb: ";
        bool ok = dummy ? up_dummy(false) : up_xvfb(1024, 768);
        *why += server.log;
        return ok;
    }
    void start(int frames, bool with_device, const std::string &strace_log = "",
               bool sigint_ignored = false, const std::vector<std::string> &env = {},
               const std::vector<std::string> &args = {}) {
        std::string dir = make_music_workdir(frames, &tune);
        ASSERT_FALSE(tune.empty()) << "oggenc failed";
        std::string fifo;
        if (with_device) {
            fifo = dir + "/dsp.fifo";
            device = std::make_unique<PacedDevice>(fifo);
        }
        std::string log = strace_log.empty() ? "" : dir + "/" + strace_log;
        demo = start_in_namespace(server.display, dir, fifo, log, sigint_ignored, env, args);
    }
    bool window_up() {
        return wait_until([&] { return find_override_window(d) != None; }, kUp);
    }
    // The device has been given a second of music: the player is in the middle of its stream.
    bool music_playing() {
        return wait_until([&] { return device->size() > 176400; }, 10);
    }
    // Stops taking samples and waits until the player is stuck in a write that cannot go on.
    bool stall() {
        device->stalled = true;
        size_t last = device->size();
        return wait_until(
            [&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                size_t now = device->size();
                bool still = now == last;
                last = now;
                return still;
            },
            10);
    }
};

// The command name of process `p` as ps and top show it; empty if there is none.
std::string comm_of(pid_t p) {
    std::string c = read_file("/proc/" + std::to_string(p) + "/comm");
    if (!c.empty() && c.back() == '\n')
        c.pop_back();
    return c;
}

#define RIG_UP(rig)                                                                                \
    std::string why;                                                                               \
    if (!(rig).up(&why))                                                                           \
    GTEST_SKIP() << why

// The same on the dummy Xorg, where the video mode is really switched. The tests that check the
// status of a demo ended by the user run there: the render process's end shows in the started
// command's status, and on Xvfb the sanitizer build's leak check at the render process's exit now
// and then crashes in its tracer, reading a bogus dynamic-TLS range of the GL driver's
// ("Tracer caught signal 11"), which makes that status 1.
#define DUMMY_RIG_UP(rig)                                                                          \
    std::string why;                                                                               \
    if (!(rig).up(&why, true))                                                                     \
    GTEST_SKIP() << why

TEST(MusicProgram, EscapeDuringTheMusicEndsBothProcessesAtOnce) {
    Rig rig;
    DUMMY_RIG_UP(rig);
    rig.start(44100 * 30, true);
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    // A second of music played: the music process is in the middle of its stream.
    ASSERT_TRUE(wait_until([&] { return rig.device->size() > 176400; }, 10))
        << read_file(rig.demo.err_path);
    pid_t render = find_render_process(rig.demo, 5);
    ASSERT_GT(render, 0);
    auto pressed = Clock::now();
    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(wait_group_gone(rig.demo, 5)) << "the demo outlived its Escape";
    double took = since(pressed);
    EXPECT_LT(took, 1.5 * time_scale())
        << "both processes should end with the key, not with the tune";
    // The user's end: a success, though the music was cut short.
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << rig.demo.status;
    // The music stopped mid-stream: far from the 30 s it would have lasted.
    EXPECT_TRUE(wait_until([&] { return rig.device->eof.load(); }, 2));
    EXPECT_LT(rig.device->size(), 176400u * 10);
    EXPECT_EQ(find_override_window(rig.d), None);
}

TEST(MusicProgram, TheMusicEndingFirstLeavesTheWindowDrawing) {
    Rig rig;
    DUMMY_RIG_UP(rig);
    rig.start(44100 * 2, true);
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    pid_t render = find_render_process(rig.demo, 5);
    ASSERT_GT(render, 0);
    // Two seconds of tune at the card's rate; the started command stays while the demo runs.
    ASSERT_TRUE(wait_until([&] { return rig.device->eof.load(); }, 15))
        << "the music did not end with its tune";
    EXPECT_FALSE(wait_demo(rig.demo, 1)) << "the started command ended with the music";
    double played = std::chrono::duration<double>(rig.device->end - rig.device->first_byte).count();
    EXPECT_GT(played, 2 - 65536 / 176400.0 - 0.1) << "the tune went by faster than it plays";
    std::string ref = oggdec_raw(rig.tune);
    size_t late;
    {
        std::lock_guard<std::mutex> g(rig.device->lock);
        late = rig.device->late_at.size();
    }
    if (late == 0) {
        EXPECT_EQ(rig.device->size(), 44100u * 2 * 4);
        EXPECT_TRUE(rig.device->all() == ref) << "the program's PCM differs from oggdec's";
    } else {
        // A card that fell behind (a loaded machine) is caught up with by a jump of the player,
        // which leaves out or repeats what the jump went over: the tune's length, give or take
        // the jumps.
        printf("the card was late %zu times: its bytes are not held against oggdec's\n", late);
        EXPECT_NEAR((double)rig.device->size(), 44100.0 * 2 * 4, 0.5 * 176400);
    }
    // The render process goes on alone, still drawing.
    EXPECT_EQ(kill(render, 0), 0);
    EXPECT_NE(find_override_window(rig.d), None);
    EXPECT_TRUE(keeps_drawing(rig.d, DefaultRootWindow(rig.d), 3));
    send_key(rig.d, XK_Escape);
    EXPECT_TRUE(wait_group_gone(rig.demo, 5)) << "Escape did not end the render process";
    EXPECT_EQ(find_override_window(rig.d), None);
    // The tune played to its end: the demo's own end afterwards leaves the status 0.
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << rig.demo.status;
}

TEST(MusicProgram, WithoutASoundDeviceTheMusicEndsAndThePicturesGoOn) {
    Rig rig;
    RIG_UP(rig);
    rig.start(44100 * 2, false);
    ASSERT_TRUE(rig.window_up());
    // One line naming each device tried and why it did not open.
    const char *tail = ": the demo goes on in silence";
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(rig.demo.err_path), tail) > 0; }, kUp))
        << read_file(rig.demo.err_path);
    std::string line;
    for (const std::string &l : lines_of(read_file(rig.demo.err_path)))
        if (l.find(tail) != std::string::npos)
            line = l + "\n";
    EXPECT_EQ(line.rfind("No sound device: OSS device /dev/dsp (No such file or directory), "
                         "ALSA PCM default (",
                         0),
              0u)
        << line;
    // The two processes' lines, in either order, and nothing else (Xvfb has no video modes).
    EXPECT_EQ(sorted_lines(read_file(rig.demo.err_path)),
              sorted_lines(line + kPacing +
                           "No XFree86-VidMode modes on this display: fullscreen keeps the "
                           "current video mode\n"));
    EXPECT_TRUE(keeps_drawing(rig.d, DefaultRootWindow(rig.d), 3));
    EXPECT_FALSE(wait_demo(rig.demo, 0.5)) << "the started command ended under a running demo";
    send_key(rig.d, XK_Escape);
    EXPECT_TRUE(wait_group_gone(rig.demo, 5));
    // A machine without sound is no failure: the user's end is a success.
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << rig.demo.status;
}

TEST(MusicProgram, TheTwoProcessesHaveNamesOfTheirOwn) {
    Rig rig;
    RIG_UP(rig);
    rig.start(44100 * 30, true);
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    pid_t render = find_render_process(rig.demo, 5);
    ASSERT_GT(render, 0);
    EXPECT_EQ(comm_of(rig.demo.pid), "plovika-music");
    EXPECT_EQ(comm_of(render), "plovika");
    send_key(rig.d, XK_Escape);
    EXPECT_TRUE(wait_group_gone(rig.demo, 5));
}

// However the render process goes, the music goes with it within moments, also when the sound
// device has stopped taking samples and the player is stuck in a write.
enum class Ending { EscapeWithSigintIgnored, Sigkill, Sigsegv, XServerKilled };

struct FollowCase {
    const char *name;
    Ending ending;
    bool stalled;
};

void PrintTo(const FollowCase &c, std::ostream *os) {
    *os << c.name;
}

class MusicFollows : public ::testing::TestWithParam<FollowCase> {};

TEST_P(MusicFollows, TheRenderProcessGoneEndsEveryDemoProcessWithinTwoSeconds) {
    const FollowCase &c = GetParam();
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    Rig rig;
    RIG_UP(rig);
    rig.start(44100 * 60, true, "", c.ending == Ending::EscapeWithSigintIgnored);
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    ASSERT_TRUE(rig.music_playing()) << read_file(rig.demo.err_path);
    pid_t render = find_render_process(rig.demo, 5);
    ASSERT_GT(render, 0);
    if (c.stalled) {
        ASSERT_TRUE(rig.stall());
    }
    auto t0 = Clock::now();
    switch (c.ending) {
    case Ending::EscapeWithSigintIgnored:
        send_key(rig.d, XK_Escape);
        break;
    case Ending::Sigkill:
        kill(render, SIGKILL);
        break;
    case Ending::Sigsegv:
        kill(render, SIGSEGV);
        break;
    case Ending::XServerKilled:
        XCloseDisplay(rig.d);
        rig.d = nullptr;
        kill(rig.server.pid, SIGKILL);
        break;
    }
    EXPECT_TRUE(wait_group_gone(rig.demo, 2)) << "a demo process outlived its peer by 2 s";
    printf("every demo process gone %.0f ms after the end\n", since(t0) * 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, MusicFollows,
    ::testing::Values(FollowCase{"EscapeSigintIgnored", Ending::EscapeWithSigintIgnored, false},
                      FollowCase{"EscapeSigintIgnoredStalled", Ending::EscapeWithSigintIgnored,
                                 true},
                      FollowCase{"Sigkill", Ending::Sigkill, false},
                      FollowCase{"SigkillStalled", Ending::Sigkill, true},
                      FollowCase{"Sigsegv", Ending::Sigsegv, false},
                      FollowCase{"SigsegvStalled", Ending::Sigsegv, true},
                      FollowCase{"XServerKilled", Ending::XServerKilled, false},
                      FollowCase{"XServerKilledStalled", Ending::XServerKilled, true}),
    [](const ::testing::TestParamInfo<FollowCase> &i) { return i.param.name; });

// The music process can be held in a blocking open: a sound card that is a FIFO nobody reads, a
// tune that is a FIFO nobody writes. It still follows the render process, putting the mode back,
// and still answers a termination request.
struct HeldCase {
    const char *name;
    bool tune_held; // else the card is
    enum { Sigkill, XServerKilled, TermToMusic } ending;
};

void PrintTo(const HeldCase &c, std::ostream *os) {
    *os << c.name;
}

class MusicHeld : public ::testing::TestWithParam<HeldCase> {};

TEST_P(MusicHeld, InAnOpenStillFollowsTheRenderProcess) {
    const HeldCase &c = GetParam();
    Rig rig;
    DUMMY_RIG_UP(rig);
    std::string dir = make_music_workdir(44100 * 30, &rig.tune);
    ASSERT_FALSE(rig.tune.empty()) << "oggenc failed";
    std::string fifo = dir + "/dsp.fifo";
    if (c.tune_held) {
        rig.device = std::make_unique<PacedDevice>(fifo);
        unlink(rig.tune.c_str());
        ASSERT_EQ(mkfifo(rig.tune.c_str(), 0666), 0);
    } else {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    }
    rig.demo = start_in_namespace(rig.server.display, dir, fifo);
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    ASSERT_TRUE(wait_until([&] { return rig.mode_is(640, 480); }, 5));
    pid_t render = find_render_process(rig.demo, 5);
    ASSERT_GT(render, 0);
    // Well past the go: the music process is in its open.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_FALSE(wait_demo(rig.demo, 0));
    auto t0 = Clock::now();
    switch (c.ending) {
    case HeldCase::Sigkill:
        kill(render, SIGKILL);
        break;
    case HeldCase::XServerKilled:
        XCloseDisplay(rig.d);
        rig.d = nullptr;
        kill(rig.server.pid, SIGKILL);
        break;
    case HeldCase::TermToMusic:
        kill(rig.demo.pid, SIGTERM);
        break;
    }
    EXPECT_TRUE(wait_group_gone(rig.demo, 2)) << "a demo process outlived its peer by 2 s";
    printf("every demo process gone %.0f ms after the end\n", since(t0) * 1000);
    if (c.ending == HeldCase::XServerKilled)
        return;
    EXPECT_TRUE(rig.mode_is(1024, 768));
    if (c.ending == HeldCase::TermToMusic)
        EXPECT_TRUE(killed_by(rig.demo.status, SIGTERM)) << rig.demo.status;
    else
        EXPECT_TRUE(exited_with(rig.demo.status, 1)) << rig.demo.status;
}

INSTANTIATE_TEST_SUITE_P(
    Opens, MusicHeld,
    ::testing::Values(HeldCase{"CardSigkill", false, HeldCase::Sigkill},
                      HeldCase{"CardXServerKilled", false, HeldCase::XServerKilled},
                      HeldCase{"CardTermToMusic", false, HeldCase::TermToMusic},
                      HeldCase{"TuneSigkill", true, HeldCase::Sigkill},
                      HeldCase{"TuneXServerKilled", true, HeldCase::XServerKilled},
                      HeldCase{"TuneTermToMusic", true, HeldCase::TermToMusic}),
    [](const ::testing::TestParamInfo<HeldCase> &i) { return i.param.name; });

// A render process that dies with the video mode switched cannot put it back itself; the music
// process does, over a connection of its own, and then ends.
class ModeRestore : public ::testing::TestWithParam<int> {};

TEST_P(ModeRestore, TheDesktopModeComesBackWithinOneSecond) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    Rig dummy;
    DUMMY_RIG_UP(dummy);
    dummy.start(44100 * 60, true);
    ASSERT_TRUE(dummy.window_up()) << read_file(dummy.demo.err_path);
    ASSERT_TRUE(dummy.music_playing()) << read_file(dummy.demo.err_path);
    ASSERT_TRUE(dummy.mode_is(640, 480));
    pid_t render = find_render_process(dummy.demo, 5);
    ASSERT_GT(render, 0);
    auto t0 = Clock::now();
    kill(render, GetParam());
    EXPECT_TRUE(wait_until([&] { return dummy.mode_is(1024, 768); }, 1))
        << "the desktop mode did not come back within 1 s";
    EXPECT_TRUE(wait_group_gone(dummy.demo, 2));
    printf("desktop mode back %.0f ms after the signal\n", since(t0) * 1000);
    EXPECT_EQ(sorted_lines(read_file(dummy.demo.err_path)),
              sorted_lines(std::string("The render process ended with the video mode switched: "
                                       "desktop mode restored\n") +
                           kPacing));
}

INSTANTIATE_TEST_SUITE_P(Signals, ModeRestore, ::testing::Values(SIGKILL, SIGSEGV, SIGABRT),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(sigabbrev_np(i.param));
                         });

// An X error in the render process, wherever it comes, ends it with a status that says the mode
// may still be switched, and the music process puts the desktop mode back. The errors come from
// another client destroying the fullscreen window, and from a rejected request made (by a
// preloaded library) right after the mode switch and just before the pointer grab.
struct XErrorCase {
    const char *name;
    const char *fault; // PLOVIKA_X_FAULT for the preloaded library; null: the window destroyed
};

void PrintTo(const XErrorCase &c, std::ostream *os) {
    *os << c.name;
}

class XErrorFunnel : public ::testing::TestWithParam<XErrorCase> {};

TEST_P(XErrorFunnel, EndsTheRenderProcessAndTheDesktopModeComesBack) {
    const XErrorCase &c = GetParam();
    Rig dummy;
    std::string why;
    if (!dummy.up(&why, true))
        GTEST_SKIP() << why;
    std::vector<std::string> env = {"ALSA_CONFIG_PATH=/dev/null"};
    if (c.fault) {
        env.push_back("LD_PRELOAD=" PLOVIKA_X_FAULT);
        env.push_back(std::string("PLOVIKA_X_FAULT=") + c.fault);
    }
    // Under strace, since the render process's status goes to the music process alone.
    if (!exited_with(run({"strace", "-V"}).status, 0))
        GTEST_SKIP() << "no strace";
    dummy.start(44100 * 60, true, "strace.log", false, env);
    if (!c.fault) {
        ASSERT_TRUE(dummy.window_up()) << read_file(dummy.demo.err_path);
        ASSERT_TRUE(dummy.music_playing()) << read_file(dummy.demo.err_path);
        ASSERT_TRUE(dummy.mode_is(640, 480));
        XDestroyWindow(dummy.d, find_override_window(dummy.d));
        XSync(dummy.d, False);
    }
    ASSERT_TRUE(wait_group_gone(dummy.demo, 10)) << read_file(dummy.demo.err_path);
    EXPECT_TRUE(dummy.mode_is(1024, 768));
    EXPECT_TRUE(exited_with(dummy.demo.status, 1)) << "started command: " << dummy.demo.status;
    std::string trace = read_file(dummy.demo.workdir + "/strace.log");
    // The first traced process is the music process; a process that exits with 3 is another.
    std::string music = trace.substr(0, trace.find(' '));
    bool render_exited_3 = false;
    for (const std::string &line : lines_of(trace)) {
        if (line.compare(0, music.size() + 1, music + " ") != 0 &&
            line.find(" +++ exited with 3 +++") != std::string::npos)
            render_exited_3 = true;
    }
    EXPECT_TRUE(render_exited_3) << "music process " << music << "\n" << trace.substr(0, 3000);
    std::string err = read_file(dummy.demo.err_path);
    EXPECT_EQ(count_of(err, "X error "), 1) << err;
    EXPECT_EQ(count_of(err, ": the demo ends\n"), 1) << err;
    if (c.fault) {
        EXPECT_EQ(count_of(err, "X error BadPixmap"), 1) << err;
    }
    EXPECT_EQ(count_of(err, "desktop mode restored\n"), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(Where, XErrorFunnel,
                         ::testing::Values(XErrorCase{"WindowDestroyedByAnotherClient", nullptr},
                                           XErrorCase{"DuringTheModeSwitch", "switch"},
                                           XErrorCase{"DuringTheGrabs", "grab"}),
                         [](const ::testing::TestParamInfo<XErrorCase> &i) {
                             return i.param.name;
                         });

// The started command's status says what happened, with a sound card, without one and muted:
// 0 for the user's end, 1 when the tune could not play or its device failed, death by the signal
// of a termination request from outside (to either process, or Ctrl+C and a hangup to the whole
// terminal), also after the music is over and also for a SIGINT that came in ignored and was sent
// by pid. Every end leaves the desktop's mode and the grabs as they were.
struct StatusCase {
    const char *name;
    enum { Card, NoCard, Mute, CardFails } sound;
    bool after_music;    // the end comes once the tune is over (muted, it is over at once)
    bool sigint_ignored; // the demo was started with SIGINT ignored, as `plovika &` in a script
    int sig;             // 0: Escape; else the signal sent
    enum { Music, Render, Group } to;
    int status;     // the exit status, when status_sig is 0
    int status_sig; // the started command dies of this
};

void PrintTo(const StatusCase &c, std::ostream *os) {
    *os << c.name;
}

class DemoStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DemoStatus, TellsWhatHappenedWithTheModeRestored) {
    const StatusCase &c = GetParam();
    Rig rig;
    DUMMY_RIG_UP(rig);
    bool card = c.sound == StatusCase::Card || c.sound == StatusCase::CardFails;
    std::vector<std::string> args;
    if (c.sound == StatusCase::Mute)
        args.push_back("--mute");
    rig.start(c.after_music ? 44100 * 2 : 44100 * 60, card, "", c.sigint_ignored, {}, args);
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    if (c.sound == StatusCase::CardFails) {
        ASSERT_TRUE(rig.music_playing());
        // The card goes away: the player's next write fails.
        rig.device->stop = true;
        ASSERT_TRUE(wait_until(
            [&] { return count_of(read_file(rig.demo.err_path), "Sound device") > 0; }, 5))
            << read_file(rig.demo.err_path);
    } else if (c.after_music && card) {
        ASSERT_TRUE(wait_until([&] { return rig.device->eof.load(); }, 15));
    } else if (c.sound == StatusCase::NoCard) {
        ASSERT_TRUE(wait_until(
            [&] { return count_of(read_file(rig.demo.err_path), "No sound device") > 0; }, 5))
            << read_file(rig.demo.err_path);
    } else if (card) {
        ASSERT_TRUE(rig.music_playing());
    }
    ASSERT_TRUE(rig.mode_is(640, 480));
    pid_t render = find_render_process(rig.demo, 5);
    ASSERT_GT(render, 0);
    if (c.sig == 0) {
        send_key(rig.d, XK_Escape);
    } else {
        pid_t target = c.to == StatusCase::Music    ? rig.demo.pid
                       : c.to == StatusCase::Render ? render
                                                    : -rig.demo.pid;
        kill(target, c.sig);
    }
    ASSERT_TRUE(wait_group_gone(rig.demo, 5)) << "the demo outlived its end";
    EXPECT_TRUE(rig.mode_is(1024, 768));
    EXPECT_FALSE(keyboard_grabbed_by_other(rig.d));
    if (c.status_sig)
        EXPECT_TRUE(killed_by(rig.demo.status, c.status_sig)) << rig.demo.status;
    else
        EXPECT_TRUE(exited_with(rig.demo.status, c.status)) << rig.demo.status;
}

using S = StatusCase;
INSTANTIATE_TEST_SUITE_P(
    Endings, DemoStatus,
    ::testing::Values(
        // The user's end.
        S{"Escape", S::Card, false, false, 0, S::Render, 0, 0},
        S{"EscapeAfterTheMusic", S::Card, true, false, 0, S::Render, 0, 0},
        S{"EscapeMuted", S::Mute, false, false, 0, S::Render, 0, 0},
        S{"EscapeSigintIgnored", S::Card, false, true, 0, S::Render, 0, 0},
        // No card at all is the machine's set-up: the user's end is still 0.
        S{"EscapeWithoutACard", S::NoCard, true, false, 0, S::Render, 0, 0},
        // The tune could not play, or its card failed: 1, whoever ends the demo then.
        S{"EscapeAfterTheCardFailed", S::CardFails, true, false, 0, S::Render, 1, 0},
        // A request from outside: death by its signal, whatever the sound did.
        S{"TermToMusic", S::Card, false, false, SIGTERM, S::Music, 0, SIGTERM},
        S{"IntToMusic", S::Card, false, false, SIGINT, S::Music, 0, SIGINT},
        S{"HupToMusic", S::Card, false, false, SIGHUP, S::Music, 0, SIGHUP},
        S{"TermToRender", S::Card, false, false, SIGTERM, S::Render, 0, SIGTERM},
        S{"IntToRender", S::Card, false, false, SIGINT, S::Render, 0, SIGINT},
        S{"CtrlC", S::Card, false, false, SIGINT, S::Group, 0, SIGINT},
        S{"CtrlCAfterTheMusic", S::Card, true, false, SIGINT, S::Group, 0, SIGINT},
        S{"HangupAfterTheMusic", S::Card, true, false, SIGHUP, S::Group, 0, SIGHUP},
        S{"TermToMusicAfterTheMusic", S::Card, true, false, SIGTERM, S::Music, 0, SIGTERM},
        S{"TermToMusicMuted", S::Mute, false, false, SIGTERM, S::Music, 0, SIGTERM},
        S{"TermToRenderMuted", S::Mute, false, false, SIGTERM, S::Render, 0, SIGTERM},
        S{"TermToMusicWithoutACard", S::NoCard, true, false, SIGTERM, S::Music, 0, SIGTERM},
        S{"TermAfterTheCardFailed", S::CardFails, true, false, SIGTERM, S::Music, 0, SIGTERM},
        // A SIGINT that came in ignored but was sent by pid (kill -INT) is a request too.
        S{"IgnoredIntToMusic", S::Card, false, true, SIGINT, S::Music, 0, SIGINT},
        S{"IgnoredIntToRender", S::Card, false, true, SIGINT, S::Render, 0, SIGINT},
        S{"IgnoredIntToMusicAfterTheMusic", S::Card, true, true, SIGINT, S::Music, 0, SIGINT}),
    [](const ::testing::TestParamInfo<StatusCase> &i) { return i.param.name; });

// The other half of the answer to a SIGINT that came in ignored: sent by the terminal (Ctrl+C
// at a script that started the demo in the background), it stays ignored, as the shell asked.
// The demo runs as the foreground of a terminal of its own, a pty whose master the test holds.
TEST(DemoStatus, ATerminalsCtrlCThatCameInIgnoredIsIgnored) {
    Rig rig;
    DUMMY_RIG_UP(rig);
    std::string dir = make_music_workdir(44100 * 60, &rig.tune);
    ASSERT_FALSE(rig.tune.empty()) << "oggenc failed";
    std::string fifo = dir + "/dsp.fifo";
    rig.device = std::make_unique<PacedDevice>(fifo);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slave = ptsname(master);
    std::string alsa_conf = dir + "/alsa.conf";
    write_file(alsa_conf, "");
    rig.demo.workdir = dir;
    rig.demo.out_path = dir + "/stdout.txt";
    rig.demo.err_path = dir + "/stderr.txt";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t child = fork();
    if (child == 0) {
        // A session of its own, whose controlling terminal is the pty: the demo's processes are
        // its foreground process group.
        setsid();
        int tty = open(slave.c_str(), O_RDWR);
        int out = open(rig.demo.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(rig.demo.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (tty < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0)
            _exit(125);
        dup2(tty, 0);
        dup2(out, 1);
        dup2(err, 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setenv("DISPLAY", rig.server.display.c_str(), 1);
        setenv("ALSA_CONFIG_PATH", alsa_conf.c_str(), 1);
        execl("/usr/bin/unshare", "unshare", "-m", "--", "/bin/sh", "-c", kNamespaceScript, "sh",
              fifo.c_str(), PLOVIKA_BINARY, "", "1", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    rig.demo.pid = child;
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    ASSERT_TRUE(rig.music_playing()) << read_file(rig.demo.err_path);
    ASSERT_GT(find_render_process(rig.demo, 5), 0);
    // Ctrl+C, as the terminal's line discipline reads it.
    ASSERT_EQ(write(master, "\x03", 1), 1);
    EXPECT_FALSE(wait_demo(rig.demo, 1))
        << "the terminal's Ctrl+C ended the demo: " << rig.demo.status;
    EXPECT_TRUE(demo_group_alive(rig.demo));
    EXPECT_NE(find_override_window(rig.d), None);
    send_key(rig.d, XK_Escape);
    EXPECT_TRUE(wait_group_gone(rig.demo, 5));
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << rig.demo.status;
    close(master);
}

// Playing a span of the demo: where the card's sound is found in the decoder's own PCM. The
// player may bend its rate by a little to keep the card in step with the clock (a card read late
// on a busy machine), and then its samples are no longer the decoder's: such pieces are not found,
// and the checks hold for the pieces that are.
const double kBytesPerSecond = 176400;
const size_t kPiece = 1764; // 10 ms

// The tune position, in seconds, of each 10 ms of what the card took (-1 where it is not found
// whole: a piece across a jump, or resampled), found in the decoder's PCM `ref`.
std::vector<double> positions_in(const std::string &card, const std::string &ref) {
    std::vector<double> at;
    for (size_t k = 0; k + kPiece <= card.size(); k += kPiece) {
        size_t i = ref.find(card.data() + k, 0, kPiece);
        while (i != std::string::npos && i % 4)
            i = ref.find(card.data() + k, i + 1, kPiece);
        at.push_back(i == std::string::npos ? -1 : i / kBytesPerSecond);
    }
    return at;
}

TEST(LiveSpan, FromStartsTheSoundThereSampleExact) {
    Rig rig;
    DUMMY_RIG_UP(rig);
    rig.start(44100 * 44, true, "", false, {}, {"--from", "40"});
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    ASSERT_TRUE(rig.music_playing()) << read_file(rig.demo.err_path);
    std::string ref = oggdec_raw(rig.tune);
    ASSERT_GT(ref.size(), (size_t)(41 * kBytesPerSecond));
    std::vector<double> at = positions_in(rig.device->all().substr(0, kPiece), ref);
    EXPECT_EQ(at[0], 40.0) << "the card's first 10 ms are not the tune's from 40 s exactly";
    send_key(rig.d, XK_Escape);
    EXPECT_TRUE(wait_group_gone(rig.demo, 5));
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << rig.demo.status;
}

// --to ends the demo there as Escape does: status 0, the span's sound whole and nothing after.
TEST(LiveSpan, ToEndsTheDemoThereWithStatusZero) {
    Rig rig;
    DUMMY_RIG_UP(rig);
    rig.start(44100 * 10, true, "", false, {}, {"--from", "1", "--to", "3"});
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    ASSERT_TRUE(wait_until([&] { return rig.device->size() > 0; }, 10));
    auto first = Clock::now();
    ASSERT_TRUE(wait_demo(rig.demo, 5)) << "the demo went on past --to";
    double took = since(first);
    EXPECT_TRUE(exited_with(rig.demo.status, 0))
        << rig.demo.status << "; stderr: " << read_file(rig.demo.err_path);
    // Never early; late by what the machine's load adds to the ending.
    EXPECT_GT(took, 1.5) << "the demo should end 2 s after its first sample";
    EXPECT_LT(took, 2 + 0.5 * time_scale()) << "the demo should end 2 s after its first sample";
    ASSERT_TRUE(wait_until([&] { return rig.device->eof.load(); }, 5));
    std::vector<double> at = positions_in(rig.device->all(), oggdec_raw(rig.tune));
    EXPECT_NEAR(at.size() * 0.01, 2, 0.02) << "the card did not get 2 s";
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at.front(), 1.0);
    double last = -1;
    for (double p : at)
        last = std::max(last, p);
    EXPECT_GT(last, 2.95);
    EXPECT_LT(last, 3.0);
}

// --loop: every round on the card is the tune from --from to --to, where the clock says it
// should be: none shortened, moved or drifting.
TEST(LiveSpan, ALoopComesBackInStepEveryTime) {
    Rig rig;
    DUMMY_RIG_UP(rig);
    rig.start(44100 * 10, true, "", false, {}, {"--from", "1", "--to", "3", "--loop"});
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    ASSERT_TRUE(wait_until([&] { return rig.device->size() > 7.5 * kBytesPerSecond; }, 15))
        << read_file(rig.demo.err_path);
    EXPECT_FALSE(wait_demo(rig.demo, 0)) << "the demo ended at --to although it loops";
    send_key(rig.d, XK_Escape);
    EXPECT_TRUE(wait_group_gone(rig.demo, 5));
    EXPECT_TRUE(exited_with(rig.demo.status, 0))
        << rig.demo.status << "; stderr: " << read_file(rig.demo.err_path);
    std::string card = rig.device->all().substr(0, (size_t)(7.5 * kBytesPerSecond));
    std::vector<double> at = positions_in(card, oggdec_raw(rig.tune));
    // Where the card itself was late, the player is right to jump to the clock, and the second
    // after it (three readings far off, then at most two jumps a second) is not judged.
    std::vector<size_t> late;
    {
        std::lock_guard<std::mutex> g(rig.device->lock);
        late = rig.device->late_at;
    }
    auto settling = [&](double card_s) {
        for (size_t byte : late) {
            double late_s = byte / (double)kBytesPerSecond;
            if (card_s >= late_s && card_s < late_s + 1.5)
                return true;
        }
        return false;
    };
    int off = 0, found[4] = {0, 0, 0, 0}, skipped[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < at.size(); i++) {
        double card_s = i * 0.01, expected = 1 + std::fmod(card_s, 2.0);
        if (at[i] < 0)
            continue;
        int round = std::min(3, (int)(card_s / 2));
        if (settling(card_s)) {
            skipped[round]++;
            continue;
        }
        found[round]++;
        if (std::fabs(at[i] - expected) > 0.030 && off++ < 5)
            ADD_FAILURE() << "at " << card_s << " s of the card the tune is at " << at[i]
                          << " s, not " << expected << " s";
    }
    EXPECT_EQ(off, 0);
    printf("%zu times late, %d of %zu pieces not judged\n", late.size(),
           skipped[0] + skipped[1] + skipped[2] + skipped[3], at.size());
    // Every round is judged, but for the seconds after the card's own delays.
    int judged = found[0] + found[1] + found[2] + found[3];
    EXPECT_GT(judged, 300) << "too few pieces judged: " << late.size() << " delays of the card";
    for (int round = 0; round < 4; round++)
        EXPECT_GT(found[round] + skipped[round], round < 3 ? 100 : 50)
            << "round " << round << " hardly found";
}

// The render process's go at the gate against the music process's first write to the device:
// the music starts at the go. (The clock itself starts when the first sample plays; FirstSample
// measures that.) Loading the pictures takes far longer and must not show in the gap.
TEST(MusicProgram, TheFirstSamplesFollowTheClockStartWithinMilliseconds) {
    if (!exited_with(run({"strace", "-V"}).status, 0))
        GTEST_SKIP() << "no strace";
    Rig rig;
    RIG_UP(rig);
    rig.start(44100, true, "strace.log");
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    ASSERT_TRUE(wait_until([&] { return rig.device->eof.load(); }, 15));
    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(wait_group_gone(rig.demo, 10));
    auto lines = traced_calls(read_file(rig.demo.workdir + "/strace.log"));
    int music = -1;
    std::string dsp_fd;
    double gate = -1, first_write = -1, first_picture = -1;
    for (const TracedCall &l : lines) {
        // The device is a FIFO here, which the player opens without blocking.
        if (l.call.rfind("openat(AT_FDCWD, \"/dev/dsp\", O_WRONLY|O_NONBLOCK|O_CLOEXEC) = ", 0) ==
            0) {
            music = l.pid;
            dsp_fd = l.call.substr(l.call.rfind('=') + 2);
        } else if (first_picture < 0 && l.call.find("\"pictures/") != std::string::npos) {
            // Opened by the render process's decoding thread, whose id is not the process's.
            first_picture = l.t;
        } else if (gate < 0 && l.call.rfind("write(", 0) == 0 &&
                   l.call.find(", \"G\", 1) = 1") != std::string::npos) {
            gate = l.t;
        } else if (first_write < 0 && l.pid == music &&
                   l.call.rfind("write(" + dsp_fd + ",", 0) == 0) {
            first_write = l.t;
        }
    }
    ASSERT_GT(gate, 0) << "no write at the gate";
    ASSERT_GT(first_write, 0) << "no write to the device";
    double gap = first_write - gate, loading = gate - first_picture;
    printf("clock start to first device write: %.1f ms (pictures loaded in %.1f ms)\n", gap * 1000,
           loading * 1000);
    RecordProperty("gap_ms", std::to_string(gap * 1000));
    EXPECT_GT(gap, 0) << "the music began before the render process's clock";
    EXPECT_LT(gap, 0.1 * time_scale());
}

// The bytes of a string as strace -x prints it: printable characters as they are, the rest as
// escapes.
std::string unescape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        const char *plain = "n\nt\tr\rv\vf\f\\\\\"\"";
        const char *hit = strchr(plain, c);
        if (c == 'x' && i + 2 < s.size()) {
            out += (char)std::stoi(s.substr(i + 1, 2), nullptr, 16);
            i += 2;
        } else if (c >= '0' && c <= '7') {
            size_t n = 1;
            while (n < 3 && i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '7')
                n++;
            out += (char)std::stoi(s.substr(i, n), nullptr, 8);
            i += n - 1;
        } else if (hit && (hit - plain) % 2 == 0) {
            out += hit[1];
        } else {
            out += c;
        }
    }
    return out;
}

// The demo clock's start reading on the monotonic clock, in ms, from the render process's
// trace: the record it read from the music process after its go (`from_record`), else the go
// itself, the trace's wall-clock time carried over to the monotonic clock.
struct ClockStart {
    double ms = -1;
    bool from_record = false;
};

ClockStart clock_start_of(const std::string &log) {
    ClockStart start;
    auto lines = traced_calls(log);
    int render = -1;
    double go = -1;
    for (const TracedCall &l : lines) {
        if (render < 0) {
            if (l.call.rfind("write(", 0) == 0 &&
                l.call.find(", \"G\", 1) = 1") != std::string::npos) {
                render = l.pid;
                go = l.t;
            }
            continue;
        }
        bool read = l.call.rfind("read(", 0) == 0;
        size_t open = l.call.find('"'), close = l.call.rfind('"');
        if (l.pid != render || !read || l.call.size() < 4 ||
            l.call.compare(l.call.size() - 4, 4, " = 8") != 0 || open == close)
            continue;
        std::string bytes = unescape(l.call.substr(open + 1, close - open - 1));
        if (bytes.size() != 8)
            continue;
        long long record;
        memcpy(&record, bytes.data(), 8);
        start.ms = (double)record;
        start.from_record = true;
        return start;
    }
    if (go > 0) {
        struct timespec wall, mono;
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        double wall_now = wall.tv_sec + wall.tv_nsec / 1e9,
               mono_now = mono.tv_sec + mono.tv_nsec / 1e9;
        start.ms = (mono_now - (wall_now - go)) * 1000;
    }
    return start;
}

double steady_ms(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// The demo clock's start against the moment the first sample is played: the paced FIFO's first
// read on OSS, the sink's first frame of the tune through ALSA and PipeWire. Within one frame at
// 60 frames a second, and never before the clock. PipeWire takes the sound a whole graph cycle
// (1024 frames on this server) at a time, so that there the first sample may come up to one
// cycle later still.
struct FirstSampleCase {
    const char *name;
    bool pipewire;
    double slack_ms;
};

void PrintTo(const FirstSampleCase &c, std::ostream *os) {
    *os << c.name;
}

class FirstSample : public ::testing::TestWithParam<FirstSampleCase> {};

TEST_P(FirstSample, PlaysWithinAFrameOfTheClockStart) {
    const FirstSampleCase &c = GetParam();
    if (!exited_with(run({"strace", "-V"}).status, 0))
        GTEST_SKIP() << "no strace";
    PipeWireServer pw;
    Rig rig;
    RIG_UP(rig);
    std::string no_server;
    if (c.pipewire && !pipewire_installed(&no_server))
        GTEST_SKIP() << no_server;
    if (c.pipewire) {
        ASSERT_TRUE(start_pipewire_server(pw, &no_server)) << no_server;
    }
    rig.start(44100 * 2, !c.pipewire, "strace.log", false,
              c.pipewire ? pw.client_env : std::vector<std::string>{});
    ASSERT_TRUE(rig.window_up()) << read_file(rig.demo.err_path);
    double played = -1;
    if (c.pipewire) {
        // The tune's first 1024 frames date its start, with a quarter of a second after them to
        // find the piece least held up.
        std::string head = oggdec_raw(rig.tune).substr(0, 4096);
        size_t at = std::string::npos;
        ASSERT_TRUE(wait_until(
            [&] {
                std::string got = pw.recorded();
                at = got.find(head);
                return at != std::string::npos && got.size() >= at + 44100;
            },
            15))
            << read_file(rig.demo.err_path);
        played = pw.played_ms(at / 4);
    } else {
        ASSERT_TRUE(wait_until([&] { return rig.device->eof.load(); }, 15));
        played = steady_ms(rig.device->first_byte);
    }
    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(wait_group_gone(rig.demo, 10));
    ClockStart start = clock_start_of(read_file(rig.demo.workdir + "/strace.log"));
    ASSERT_GT(start.ms, 0) << "no clock start in the trace";
    double offset = played - start.ms;
    printf("%s: first sample played %.1f ms after the clock start (%s)\n", c.name, offset,
           start.from_record ? "the music process's record" : "the go");
    RecordProperty("offset_ms", std::to_string(offset));
    EXPECT_TRUE(start.from_record) << "the clock started without the music process's record";
    double frame = 1000.0 / 60 * time_scale();
    EXPECT_GT(offset, -frame) << "the sound came before the pictures";
    EXPECT_LT(offset, frame + c.slack_ms) << "the sound came after the pictures";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FirstSample,
    ::testing::Values(FirstSampleCase{"OssPacedFifo", false, 0},
                      FirstSampleCase{"AlsaThroughPipeWire", true, 1024 * 1000 / 44100.0}),
    [](const ::testing::TestParamInfo<FirstSampleCase> &i) { return i.param.name; });

// Where in the tune the device's stereo frames from `frame` on came from, less `frame` itself:
// the same for every frame while the sound plays on, a second more after a jump of a second.
// Looked up in the decoder's own PCM; LLONG_MIN when they are nowhere in it.
long long tune_lead(const std::string &ref, const std::string &played, size_t frame) {
    const size_t probe = 256 * 4;
    if ((frame + 1) * 4 + probe > played.size())
        return LLONG_MIN;
    std::string bytes = played.substr(frame * 4, probe);
    for (size_t at = ref.find(bytes); at != std::string::npos; at = ref.find(bytes, at + 1)) {
        if (at % 4 == 0)
            return (long long)(at / 4) - (long long)frame;
    }
    return LLONG_MIN;
}

// The preview's keys on the paced card. A jump of a second moves the sound a second on (and
// back), within 30 ms, once what the card already held has played. Space stops the samples, and
// the play goes on from the sample the card was playing at the pause.
TEST(PreviewSound, FollowsAJumpAndPausesAtASample) {
    Rig rig;
    RIG_UP(rig);
    rig.start(44100 * 30, true, "", false, {}, {"--preview"});
    Window w = None;
    ASSERT_TRUE(wait_until([&] { return (w = find_class_window(rig.d, "plovika")) != None; }, kUp))
        << read_file(rig.demo.err_path);
    ASSERT_TRUE(rig.music_playing()) << read_file(rig.demo.err_path);
    std::string ref = oggdec_raw(rig.tune);
    auto key = [&](unsigned long keysym) {
        focus_window(rig.d, w);
        send_key(rig.d, keysym);
    };
    auto frames = [&] { return rig.device->size() / 4; };
    auto late_since = [&](size_t byte) {
        std::lock_guard<std::mutex> g(rig.device->lock);
        for (size_t at : rig.device->late_at)
            if (at >= byte)
                return true;
        return false;
    };
    const long long lead = tune_lead(ref, rig.device->all(), 44100 / 2);
    ASSERT_NE(lead, LLONG_MIN) << "the card's samples are not the tune's";
    const long long tolerance = 44100 * 30 / 1000;

    struct Jump {
        unsigned long keysym;
        long long lead_after; // frames, against the lead before any jump
    } jumps[] = {{XK_Right, 44100}, {XK_Left, 0}};
    for (const Jump &j : jumps) {
        key(j.keysym);
        size_t from = frames();
        // What the pipe held still plays; a second later the jump is long heard.
        ASSERT_TRUE(wait_until([&] { return frames() > from + 44100; }, 5));
        long long now = tune_lead(ref, rig.device->all(), from + 44100 / 2);
        if (late_since(from * 4)) {
            // The card fell behind (a loaded machine), and the player caught up with a jump of
            // its own: the jump is judged once that has settled, 1.5 s on.
            size_t later = frames();
            ASSERT_TRUE(wait_until([&] { return frames() > later + 44100 * 2; }, 10));
            now = tune_lead(ref, rig.device->all(), later + 44100 * 3 / 2);
        }
        ASSERT_NE(now, LLONG_MIN);
        EXPECT_NEAR(double(now - lead), double(j.lead_after), double(tolerance))
            << "after key " << j.keysym;
        printf("after key %#lx the sound is %+.1f ms off the jump\n", j.keysym,
               (now - lead - j.lead_after) * 1000.0 / 44100);
    }

    // The pause takes the sample the card was playing when the demo handled Space: after the key
    // went out, and before the title said so (the title is set after the keys are handled). On a
    // loaded machine the two can be frames apart.
    size_t at_key = frames();
    key(XK_space);
    size_t at_title = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            if (window_name(rig.d, w).find("(paused)") == std::string::npos)
                return false;
            at_title = frames();
            return true;
        },
        5))
        << "the title never said paused: " << window_name(rig.d, w);
    const long long lead_at_key = tune_lead(ref, rig.device->all(), at_key - 300);
    ASSERT_NE(lead_at_key, LLONG_MIN);
    const long long earliest = lead_at_key + (long long)at_key;
    const long long latest = lead_at_key + (long long)at_title;
    size_t held = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            size_t before = frames();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            held = frames();
            return held == before;
        },
        5))
        << "the samples went on through the pause";
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(frames(), held) << "samples came while paused";
    key(XK_space);
    ASSERT_TRUE(wait_until([&] { return frames() > held + 4410; }, 5));
    long long resumed = tune_lead(ref, rig.device->all(), held) + (long long)held;
    EXPECT_GE(resumed, earliest - tolerance) << "the tune went on before where it was paused";
    EXPECT_LE(resumed, latest + tolerance) << "the tune went on after where it was paused";
    printf("the sound went on %+.1f ms from the key, %+.1f ms from the title's pause\n",
           (resumed - earliest) * 1000.0 / 44100, (resumed - latest) * 1000.0 / 44100);
}

} // namespace
