// SPDX-License-Identifier: MIT
// Nothing holds the demo: hostile tunes in the preview and in a loop (a tune followed by 4 GiB of
// zeros, a FIFO nobody writes as yo.ogg, either renamed onto yo.ogg while the preview runs), a
// render process held inside a frame, and a start that a memory limit breaks. The pictures go on
// whatever the tune does, every process is gone within 2 s of SIGTERM, SIGINT or Escape, and a
// start that fails says so in one line.
#include <gtest/gtest.h>

#include "demo.h"
#include "rig.h"
#include "xserver.h"

#include <X11/keysym.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const std::string kTune = PLOVIKA_DEMO_DIR "/yo.ogg";

// A working directory with the built pictures and, as yo.ogg, the built tune (a link).
std::string tune_workdir() {
    std::string dir = make_workdir(false);
    if (symlink(PLOVIKA_DEMO_DIR "/pictures", (dir + "/pictures").c_str()) != 0 ||
        symlink(kTune.c_str(), (dir + "/yo.ogg").c_str()) != 0)
        perror("symlink");
    return dir;
}

enum class Hostile { ZerosAfter, Fifo };

// Puts a hostile tune at `path`: the built tune followed by zeros up to 4 GiB (sparse), or a FIFO
// that nobody ever writes.
bool make_hostile(Hostile kind, const std::string &path) {
    if (kind == Hostile::Fifo)
        return mkfifo(path.c_str(), 0644) == 0;
    return write_file(path, read_file(kTune)) && truncate(path.c_str(), (off_t)(4LL << 30)) == 0;
}

struct DemoUnderTest : DemoRig {
    Window w = None;

    // The program with `args` in `dir` on Xvfb under openbox, up to its viewable window.
    bool start(const std::string &dir, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {}) {
        server = start_xvfb(1024, 768);
        if (!connect(true))
            return false;
        std::vector<std::string> command = {PLOVIKA_BINARY};
        command.insert(command.end(), args.begin(), args.end());
        demo = start_demo(server.display, dir, env, command);
        wait_until(
            [&] {
                Window c = find_class_window(d, "plovika");
                WindowInfo info;
                if (c == None || !window_info(d, c, &info) || !info.viewable)
                    return false;
                w = c;
                return true;
            },
            20);
        return w != None;
    }
    std::string err() {
        return read_file(demo.err_path);
    }
};

enum class Mode { Preview, Loop };
enum class When { AtStart, RenamedOnWhileRunning };
enum class Ending { TermToMusic, TermToRender, IntToMusic, Escape };

struct HostileCase {
    Mode mode;
    Hostile tune;
    When when;
    Ending ending;
};

const char *name_of(Mode m) {
    return m == Mode::Preview ? "Preview" : "Loop";
}
const char *name_of(Hostile h) {
    return h == Hostile::ZerosAfter ? "ZerosAfterTheTune" : "Fifo";
}
const char *name_of(When w) {
    return w == When::AtStart ? "" : "RenamedOn";
}
const char *name_of(Ending e) {
    switch (e) {
    case Ending::TermToMusic:
        return "TermToMusic";
    case Ending::TermToRender:
        return "TermToRender";
    case Ending::IntToMusic:
        return "IntToMusic";
    case Ending::Escape:
        return "Escape";
    }
    return "";
}

std::string case_name(const HostileCase &c) {
    return std::string(name_of(c.mode)) + name_of(c.tune) + name_of(c.when) + name_of(c.ending);
}

void PrintTo(const HostileCase &c, std::ostream *os) {
    *os << case_name(c);
}

// Every ending for every hostile tune: at the start of the preview and of a loop, and renamed
// onto yo.ogg while the preview runs (which reloads it; a loop does not look again).
std::vector<HostileCase> hostile_cases() {
    std::vector<HostileCase> cases;
    for (Mode m : {Mode::Preview, Mode::Loop})
        for (Hostile h : {Hostile::ZerosAfter, Hostile::Fifo})
            for (When w : {When::AtStart, When::RenamedOnWhileRunning})
                for (Ending e : {Ending::TermToMusic, Ending::TermToRender, Ending::IntToMusic,
                                 Ending::Escape})
                    if (m == Mode::Preview || w == When::AtStart)
                        cases.push_back({m, h, w, e});
    return cases;
}

class HostileTune : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileTune, ThePicturesGoOnAndEveryProcessEndsWithinTwoSeconds) {
    const HostileCase &c = GetParam();
    std::string dir = tune_workdir();
    std::string tune = dir + "/yo.ogg";
    if (c.when == When::AtStart) {
        unlink(tune.c_str());
        ASSERT_TRUE(make_hostile(c.tune, tune));
    }
    std::vector<std::string> args =
        c.mode == Mode::Preview ? std::vector<std::string>{"--preview", "--mute"}
                                : std::vector<std::string>{
                                      "--windowed", "--mute", "--loop", "--from", "1", "--to", "3"};
    DemoUnderTest rig;
    ASSERT_TRUE(rig.start(dir, args)) << rig.server.log << rig.err();
    ASSERT_TRUE(keeps_drawing(rig.d, rig.w, 5)) << rig.err();
    if (c.when == When::RenamedOnWhileRunning) {
        std::string temp = dir + "/.yo.ogg.new";
        ASSERT_TRUE(make_hostile(c.tune, temp));
        ASSERT_EQ(rename(temp.c_str(), tune.c_str()), 0);
        // The watch tells the change after 100 ms of quiet; the tune is read again by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The frames are not held by the tune, whatever the music process is doing with it.
    EXPECT_TRUE(keeps_drawing(rig.d, rig.w, 2)) << "the pictures stopped";
    // Muted, the player may have decoded the whole tune before the rename, and then it reads the
    // new one only at the next move of the clock.
    if (c.tune == Hostile::ZerosAfter && c.when == When::AtStart) {
        EXPECT_TRUE(
            wait_until([&] { return count_of(rig.err(), "16 MB without an Ogg page") == 1; }, 5))
            << rig.err();
    }
    pid_t render = find_render_process(rig.demo, 5);
    ASSERT_GT(render, 0);
    auto t0 = Clock::now();
    switch (c.ending) {
    case Ending::TermToMusic:
        kill(rig.demo.pid, SIGTERM);
        break;
    case Ending::TermToRender:
        kill(render, SIGTERM);
        break;
    case Ending::IntToMusic:
        kill(rig.demo.pid, SIGINT);
        break;
    case Ending::Escape:
        focus_window(rig.d, rig.w);
        send_key(rig.d, XK_Escape);
        break;
    }
    EXPECT_TRUE(wait_group_gone(rig.demo, 2)) << "a demo process outlived the ending by 2 s";
    printf("%s: every demo process gone %.0f ms after the ending\n", case_name(c).c_str(),
           since(t0) * 1000);
    ASSERT_TRUE(wait_demo(rig.demo, 1));
    if (c.ending == Ending::IntToMusic) {
        EXPECT_TRUE(killed_by(rig.demo.status, SIGINT)) << rig.demo.status;
    } else if (c.ending != Ending::Escape) {
        EXPECT_TRUE(killed_by(rig.demo.status, SIGTERM)) << rig.demo.status;
    } else {
        // A tune that could not play from the start is a failure; one that played before it was
        // replaced, or never opened, is not.
        int status = c.tune == Hostile::ZerosAfter && c.when == When::AtStart ? 1 : 0;
        EXPECT_TRUE(exited_with(rig.demo.status, status)) << rig.demo.status << rig.err();
    }
    // On a loaded machine the loop's last pass may take longer than the render process's second
    // after a request; it then ends without closing the window, and the rest is the same.
    if (count_of(rig.err(), "did not end within"))
        printf("the render process ended by its timer\n");
    EXPECT_LE(count_of(rig.err(), "16 MB without an Ogg page"), 1) << rig.err();
}

INSTANTIATE_TEST_SUITE_P(Tunes, HostileTune, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<HostileCase> &i) {
                             return case_name(i.param);
                         });

// A loop of the whole tune needs its length, learnt before any window; a tune without one is
// refused at once in one line that says why, status 2.
struct LoopCase {
    const char *name;
    Hostile tune;
    const char *why;
};

void PrintTo(const LoopCase &c, std::ostream *os) {
    *os << c.name;
}

class LoopWithoutAnEnd : public testing::TestWithParam<LoopCase> {};

TEST_P(LoopWithoutAnEnd, OfAHostileTuneIsRefusedAtOnce) {
    const LoopCase &c = GetParam();
    ScratchDir dir("loop");
    ASSERT_EQ(symlink(PLOVIKA_DEMO_DIR "/pictures", (dir.path + "/pictures").c_str()), 0);
    ASSERT_TRUE(make_hostile(c.tune, dir.path + "/yo.ogg"));
    ProcSpec cmd;
    cmd.argv = {PLOVIKA_BINARY, "--loop", "--mute"};
    cmd.dir = dir.path;
    cmd.env = {"DISPLAY=:0.nowhere"};
    auto t0 = Clock::now();
    RunResult r = run(cmd, 10);
    double took = since(t0);
    EXPECT_TRUE(exited_with(r.status, 2)) << r.status << r.err;
    EXPECT_EQ(r.err, std::string("plovika: --loop needs an end after --from: give --to (the tune "
                                 "yo.ogg has no length here: ") +
                         c.why + ")\n");
    printf("%s: refused in %.0f ms\n", c.name, took * 1000);
    EXPECT_LT(took, 2 * time_scale());
}

INSTANTIATE_TEST_SUITE_P(
    Tunes, LoopWithoutAnEnd,
    testing::Values(LoopCase{"ZerosAfterTheTune", Hostile::ZerosAfter, "16 MB without an Ogg page"},
                    LoopCase{"Fifo", Hostile::Fifo, "not a regular file"}),
    [](const testing::TestParamInfo<LoopCase> &i) { return std::string(i.param.name); });

// A capture reads the tune through the same reader, on a thread of its own: a hostile tune is
// refused at once with its line, status 1, and nothing is left that looks like a video.
struct CaptureCase {
    const char *name;
    Hostile tune;
    const char *lines; // %s: the tune's path
};

void PrintTo(const CaptureCase &c, std::ostream *os) {
    *os << c.name;
}

class CaptureOfAHostileTune : public testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureOfAHostileTune, IsRefusedAtOnceLeavingNothing) {
    const CaptureCase &c = GetParam();
    ScratchDir dir("capture-hostile");
    ASSERT_EQ(symlink(PLOVIKA_DEMO_DIR "/pictures", (dir.path + "/pictures").c_str()), 0);
    std::string tune = dir.path + "/yo.ogg";
    ASSERT_TRUE(make_hostile(c.tune, tune));
    ProcSpec cmd;
    cmd.argv = {PLOVIKA_BINARY, "--capture", dir.path + "/out.mp4", "--to", "1"};
    cmd.dir = dir.path;
    cmd.env = {"DISPLAY="};
    auto t0 = Clock::now();
    RunResult r = run(cmd, 30);
    double took = since(t0);
    EXPECT_TRUE(exited_with(r.status, 1)) << r.status << r.err;
    char want[1024];
    snprintf(want, sizeof want, c.lines, tune.c_str(), tune.c_str());
    EXPECT_EQ(r.err, want);
    printf("%s: refused in %.0f ms\n", c.name, took * 1000);
    EXPECT_LT(took, 5 * time_scale());
    std::vector<std::string> left = lines_of(run({"ls", "-A", dir.path}).out);
    EXPECT_EQ(left, (std::vector<std::string>{"pictures", "yo.ogg"}));
}

INSTANTIATE_TEST_SUITE_P(
    Tunes, CaptureOfAHostileTune,
    testing::Values(CaptureCase{"ZerosAfterTheTune", Hostile::ZerosAfter,
                                "Could not play %s: 16 MB without an Ogg page\nplovika: the tune "
                                "%s could not be decoded for the soundtrack\n"},
                    CaptureCase{"Fifo", Hostile::Fifo,
                                "plovika: the tune %s cannot be played for the soundtrack: not a "
                                "regular file\n"}),
    [](const testing::TestParamInfo<CaptureCase> &i) { return std::string(i.param.name); });

// A render process held inside a frame (its swap never returns, as when the GL driver's threads
// are starved by a memory limit) cannot end its loop: 1.5 s after the request it ends without
// closing the window, says so, and the demo still dies of the signal. Escape is not among these:
// a held loop reads no key.
struct HeldCase {
    const char *name;
    bool to_render;
    int sig;
};

void PrintTo(const HeldCase &c, std::ostream *os) {
    *os << c.name;
}

class HeldInAFrame : public testing::TestWithParam<HeldCase> {};

TEST_P(HeldInAFrame, TheRenderProcessStillEndsWithinTwoSeconds) {
    const HeldCase &c = GetParam();
    DemoUnderTest rig;
    ASSERT_TRUE(rig.start(tune_workdir(), {"--windowed", "--mute"},
                          {"LD_PRELOAD=" PLOVIKA_HOLD_SWAP, "PLOVIKA_HOLD_SWAP=20"}))
        << rig.server.log << rig.err();
    pid_t render = find_render_process(rig.demo, 5);
    ASSERT_GT(render, 0);
    // Twenty frames, then the hold: the picture stops changing.
    ASSERT_TRUE(wait_until([&] { return !keeps_drawing(rig.d, rig.w, 0.5); }, 10));
    auto t0 = Clock::now();
    kill(c.to_render ? render : rig.demo.pid, c.sig);
    EXPECT_TRUE(wait_group_gone(rig.demo, 2)) << "a demo process outlived the request by 2 s";
    printf("%s: every demo process gone %.0f ms after the request\n", c.name, since(t0) * 1000);
    ASSERT_TRUE(wait_demo(rig.demo, 1));
    EXPECT_TRUE(killed_by(rig.demo.status, c.sig)) << rig.demo.status;
    EXPECT_EQ(count_of(rig.err(), "The render process did not end within 1.5 s of the request: it "
                                  "ends without closing its window\n"),
              1)
        << rig.err();
}

INSTANTIATE_TEST_SUITE_P(Requests, HeldInAFrame,
                         testing::Values(HeldCase{"TermToMusic", false, SIGTERM},
                                         HeldCase{"TermToRender", true, SIGTERM},
                                         HeldCase{"IntToMusic", false, SIGINT},
                                         HeldCase{"IntToRender", true, SIGINT}),
                         [](const testing::TestParamInfo<HeldCase> &i) {
                             return std::string(i.param.name);
                         });

// A start under a memory limit (ulimit -v, in KiB) plays, or ends with status 1 and one line of
// the demo's that names the display and what failed, within 15 s even where the driver holds the
// first frame for good; never with no word. 300 MB is too little
// for the GL driver's context on any machine; at 1.2 GB llvmpipe's threads may or may not fit,
// by the number of cores.
struct LimitCase {
    const char *name;
    long kib;
    bool must_fail;
};

void PrintTo(const LimitCase &c, std::ostream *os) {
    *os << c.name;
}

class MemoryLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(MemoryLimit, AStartItBreaksSaysSoInOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under a limit";
#endif
    const LimitCase &c = GetParam();
    DemoRig rig;
    ASSERT_TRUE(rig.up_xvfb(1024, 768)) << rig.server.log;
    std::string dir = tune_workdir();
    rig.demo = start_demo(rig.server.display, dir, {},
                          {"prlimit", "--as=" + std::to_string(c.kib * 1024), PLOVIKA_BINARY,
                           "--windowed", "--mute"});
    Window w = None;
    bool ended = wait_until(
        [&] {
            if (wait_demo(rig.demo, 0))
                return true;
            w = find_class_window(rig.d, "plovika");
            return w != None && keeps_drawing(rig.d, w, 0.2);
        },
        30);
    ASSERT_TRUE(ended) << "neither a window nor an end in 30 s";
    std::string err = read_file(rig.demo.err_path);
    if (rig.demo.status == -1) {
        EXPECT_FALSE(c.must_fail) << "the demo played under " << c.kib << " KiB";
        printf("%s: the demo plays under %ld KiB\n", c.name, c.kib);
        focus_window(rig.d, w);
        send_key(rig.d, XK_Escape);
        EXPECT_TRUE(wait_group_gone(rig.demo, 2));
        EXPECT_TRUE(wait_demo(rig.demo, 1) && exited_with(rig.demo.status, 0)) << rig.demo.status;
        return;
    }
    EXPECT_TRUE(exited_with(rig.demo.status, 1)) << rig.demo.status << err;
    // The driver's own words may come before (glibc's "double free or corruption"); the demo's
    // line is one of these: a crash, a first frame never shown, a context refused.
    std::vector<std::string> said;
    for (const std::string &line : lines_of(err))
        if (line.rfind("The render process ", 0) == 0 ||
            line.rfind("Could not create a GL context", 0) == 0)
            said.push_back(line);
    ASSERT_EQ(said.size(), 1u) << err;
    if (said[0].rfind("Could not", 0) != 0) {
        size_t at = said[0].find(" display " + rig.server.display);
        ASSERT_NE(at, std::string::npos) << said[0];
        char after = said[0][at + 9 + rig.server.display.size()];
        EXPECT_TRUE(after == ' ' || after == ':') << said[0];
        EXPECT_NE(said[0].find("MiB (ulimit -v)"), std::string::npos) << said[0];
    }
    printf("%s: %s\n", c.name, said[0].c_str());
    EXPECT_TRUE(wait_group_gone(rig.demo, 2));
}

INSTANTIATE_TEST_SUITE_P(Starts, MemoryLimit,
                         testing::Values(LimitCase{"Of300MB", 300000, true},
                                         LimitCase{"Of1200MB", 1200000, false}),
                         [](const testing::TestParamInfo<LimitCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
