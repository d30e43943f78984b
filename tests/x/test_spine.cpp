// SPDX-License-Identifier: MIT
// The real program on private X servers, watched from outside: the fullscreen mode switch and
// its restoration, the fullscreen/windowed switch, keys, the close request, size changes, client
// messages, termination signals, and the servers it cannot fully use.
#include <gtest/gtest.h>

#include "demo.h"
#include "rig.h"
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Generous for a loaded machine: the window comes up after a GL context and six pictures.
static const double kUp = 20;
static const double kEnd = 10;

static const unsigned kDesktopW = 1024, kDesktopH = 768;

// Xvfb's line: it has no video modes.
static const char kNoVidMode[] =
    "No XFree86-VidMode modes on this display: fullscreen keeps the current video mode\n";

// Whether a fatal signal is on its way to `p` (pending) or has ended it.
static bool signalled_or_gone(pid_t p) {
    std::string status = read_file("/proc/" + std::to_string(p) + "/status");
    if (status.empty() || process_state(p) == 'Z' || process_state(p) == 'X')
        return true;
    for (const char *field : {"\nSigPnd:", "\nShdPnd:"}) {
        size_t at = status.find(field);
        if (at != std::string::npos && strtoull(status.c_str() + at + strlen(field), nullptr, 16))
            return true;
    }
    return false;
}

// The program with these arguments; empty (the program without any) when there are none.
static std::vector<std::string> command_with(const std::vector<std::string> &args) {
    if (args.empty())
        return {};
    std::vector<std::string> command = {PLOVIKA_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// The window tests' rig: the demo started with its tune (and, held, its last picture) in pipes of
// the test's, and the waits for its windows.
struct Rig : DemoRig {
    int tune_fd = -1;
    int picture_fd = -1; // with start_held: the last picture's pipe, until it is fed

    ~Rig() override {
        kill_demo(demo);
        if (tune_fd >= 0)
            close(tune_fd);
        if (picture_fd >= 0)
            close(picture_fd);
    }

    void start(const std::vector<std::string> &env = {}) {
        start_on(server.display, env);
    }
    void start_on(const std::string &display, const std::vector<std::string> &env = {}) {
        std::string dir = make_waiting_workdir(&tune_fd);
        demo = start_demo(display, dir, env, command_with(args));
    }
    // The program's own command line, for start().
    std::vector<std::string> args;
    // Starts with the picture loading held in the last picture until feed().
    void start_held() {
        std::string dir = make_waiting_workdir(&tune_fd, &picture_fd);
        demo = start_demo(server.display, dir, {"LD_PRELOAD=" PLOVIKA_HOLD_OPEN});
    }
    bool feed() {
        bool ok = feed_picture(picture_fd);
        picture_fd = -1;
        return ok;
    }
    // Starts with the pictures' decoding waiting for serve(). The pictures are decoded once:
    // later window creations only upload them.
    void start_served() {
        std::string dir = make_waiting_workdir(&tune_fd, &picture_fd);
        // Closed before the start, so that the decoding waits in its open for serve().
        close(picture_fd);
        picture_fd = -1;
        demo = start_demo(server.display, dir, {"LD_PRELOAD=" PLOVIKA_HOLD_OPEN});
    }
    // Returns once the decoding has come to the last picture; false if it does not in `seconds`.
    bool serve(double seconds = kUp) {
        return serve_picture(demo.workdir + "/pictures/error.png.hold", seconds);
    }

    // The music process opens the tune once the render process has given the go at the start
    // gate, which comes after window creation has recorded the window's size and loaded the
    // pictures: from here on the render process is in its loop.
    bool wait_gate_passed() {
        return wait_until([&] { return process_has_open(demo.pid, demo.workdir + "/yo.ogg"); },
                          kUp);
    }

    // The first window, with the render process in its loop.
    Window wait_started() {
        Window w = wait_fullscreen(640, 480);
        return w != None && wait_gate_passed() ? w : None;
    }

    // The windowed window, viewable, and framed by the window manager when one runs; with a
    // size, only a window of that size.
    Window wait_windowed(unsigned w = 0, unsigned h = 0, double seconds = kUp) {
        Window found = None;
        wait_until(
            [&] {
                Window c = find_named_window(d, "PLOVIKA");
                WindowInfo info;
                if (c == None || !window_info(d, c, &info) || !info.viewable ||
                    (wm > 0 && !info.managed) || (w && (info.width != w || info.height != h)))
                    return false;
                found = c;
                return true;
            },
            seconds);
        return found;
    }

    void key_to_window(Window w, unsigned long keysym, bool shift = false) {
        focus_window(d, w);
        send_key(d, keysym, shift);
    }

    std::string out() const {
        return read_file(demo.out_path);
    }
    std::string err() const {
        return read_file(demo.err_path);
    }
    // Standard error less the one line on frame pacing that every server here earns (none of
    // them has a working swap control).
    std::string own_err() const {
        std::string e = err();
        size_t at = e.find(kPacing);
        return at == std::string::npos ? e : e.erase(at, strlen(kPacing));
    }
    int resize_lines() const {
        return count_of(out(), "Resize event\n");
    }
    bool wait_resize_lines(int n) {
        return wait_until([&] { return resize_lines() >= n; }, kEnd);
    }
    bool alive() {
        return demo_group_alive(demo);
    }
    bool gone() {
        return wait_group_gone(demo, kEnd);
    }
};

#define ASSERT_DUMMY_UP(rig, wm) ASSERT_TRUE((rig).up_dummy(wm)) << (rig).server.log

// ---------------------------------------------------------------------------------------------

TEST(SpineFullscreen, StartsIn640x480OnAnOverrideWindowWithTheGrabs) {
    Rig rig;
    ASSERT_DUMMY_UP(rig, false);
    ASSERT_TRUE(rig.mode_is(kDesktopW, kDesktopH))
        << "the server did not start in its desktop mode";
    rig.start();
    Window w = rig.wait_started();
    ASSERT_NE(w, None) << "no grabbed 640x480 fullscreen window; stderr: " << rig.err();
    WindowInfo info;
    ASSERT_TRUE(window_info(rig.d, w, &info));
    EXPECT_EQ(info.x, 0);
    EXPECT_EQ(info.y, 0);
    EXPECT_TRUE(info.override_redirect);
    EXPECT_EQ(window_class(rig.d, w), "plovika/Plovika");
    EXPECT_TRUE(rig.mode_is(640, 480));
    EXPECT_TRUE(pointer_grabbed_by_other(rig.d));

    // Both processes run, the music process past the start gate.
    EXPECT_GT(find_render_process(rig.demo, kEnd), 0);
    EXPECT_FALSE(wait_demo(rig.demo, 0));
    ASSERT_TRUE(wait_until([&] { return rig.err().find(kPacing) != std::string::npos; }, kUp))
        << rig.err();
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    EXPECT_EQ(rig.err(), kPacing);
    EXPECT_EQ(rig.out(), "");
}

// Sound and picture start together: the music process is let through only once every picture
// is loaded.
TEST(SpineFullscreen, StartGateOpensOnlyAfterThePicturesAreLoaded) {
    Rig rig;
    ASSERT_DUMMY_UP(rig, false);
    rig.start_held();
    std::string held = rig.demo.workdir + "/pictures/error.png";
    std::string tune = rig.demo.workdir + "/yo.ogg";
    pid_t render = find_render_process(rig.demo, kUp);
    ASSERT_GT(render, 0);
    ASSERT_TRUE(wait_until([&] { return process_has_open(render, held); }, kUp))
        << "the render process never came to the last picture; stderr: " << rig.err();
    // The music process waits at the gate, which it reads before it opens anything.
    ASSERT_TRUE(wait_until([&] { return process_waits_on_pipe(rig.demo.pid); }, kUp));
    EXPECT_FALSE(process_has_open(rig.demo.pid, tune)) << "the music started before the pictures";
    EXPECT_FALSE(wait_demo(rig.demo, 0)) << "the music process gave up at the gate";

    ASSERT_TRUE(rig.feed());
    EXPECT_TRUE(rig.wait_gate_passed()) << rig.err();
    EXPECT_NE(rig.wait_fullscreen(640, 480), None);
    EXPECT_EQ(rig.err(), kPacing);
}

// Keys are looked up without their modifiers, so Shift changes nothing.
class SpineEscape : public ::testing::TestWithParam<bool> {};

TEST_P(SpineEscape, EndsBothProcessesAndRestoresTheDesktopMode) {
    Rig rig;
    ASSERT_DUMMY_UP(rig, false);
    rig.start();
    ASSERT_NE(rig.wait_started(), None) << rig.err();
    ASSERT_GT(find_render_process(rig.demo, kEnd), 0);

    send_key(rig.d, XK_Escape, GetParam());
    ASSERT_TRUE(rig.gone()) << "the demo is still running after Escape";
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_FALSE(keyboard_grabbed_by_other(rig.d));
    EXPECT_EQ(find_override_window(rig.d), None);
    // The music process was still waiting in the tune; the user ended the demo, and the render
    // process left through its own exit: status 0.
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
    EXPECT_EQ(count_of(rig.out(), "Exiting sanely..."), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, SpineEscape, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "ShiftEscape" : "Escape";
                         });

class SpineF12 : public ::testing::TestWithParam<bool> {};

TEST_P(SpineF12, SwitchesToAManagedWindowAndBack) {
    bool shift = GetParam();
    Rig rig;
    ASSERT_DUMMY_UP(rig, true);
    rig.start();
    ASSERT_NE(rig.wait_started(), None) << rig.err();

    send_key(rig.d, XK_F12, shift);
    Window w = rig.wait_windowed();
    ASSERT_NE(w, None) << "no managed window after F12; stderr: " << rig.err();
    WindowInfo info;
    ASSERT_TRUE(window_info(rig.d, w, &info));
    EXPECT_EQ(info.width, 640u);
    EXPECT_EQ(info.height, 480u);
    EXPECT_FALSE(info.override_redirect);
    EXPECT_EQ(window_name(rig.d, w), "PLOVIKA");
    EXPECT_EQ(icon_name(rig.d, w), "PLOVIKA");
    EXPECT_EQ(window_class(rig.d, w), "plovika/Plovika");
    EXPECT_TRUE(has_wm_protocol(rig.d, w, "WM_DELETE_WINDOW"));
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_EQ(find_override_window(rig.d), None) << "the fullscreen window is still there";
    EXPECT_FALSE(keyboard_grabbed_by_other(rig.d));
    EXPECT_FALSE(pointer_grabbed_by_other(rig.d));

    rig.key_to_window(w, XK_F12, shift);
    ASSERT_NE(rig.wait_fullscreen(640, 480), None) << "no fullscreen window after the second F12";
    EXPECT_TRUE(rig.mode_is(640, 480));
    EXPECT_EQ(find_named_window(rig.d, "PLOVIKA"), None) << "the windowed window is still there";

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
}

INSTANTIATE_TEST_SUITE_P(Keys, SpineF12, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "ShiftF12" : "F12";
                         });

TEST(SpineWindowed, CloseRequestFromTheWindowManagerEndsBoth) {
    Rig rig;
    ASSERT_DUMMY_UP(rig, true);
    rig.start();
    ASSERT_NE(rig.wait_started(), None) << rig.err();
    send_key(rig.d, XK_F12);
    ASSERT_NE(rig.wait_windowed(), None) << rig.err();
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    ASSERT_TRUE(rig.alive());

    ASSERT_EQ(run_command(rig.server.display, {"wmctrl", "-c", "PLOVIKA"}, kEnd), 0);
    ASSERT_TRUE(rig.gone()) << "the demo is still running after the close request";
    EXPECT_EQ(count_of(rig.out(), "Exiting sanely...\n"), 1) << rig.out();
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
}

TEST(SpineWindowed, ASizeChangeIsReportedOnceAndAMoveNotAtAll) {
    Rig rig;
    ASSERT_DUMMY_UP(rig, true);
    rig.start_served();
    ASSERT_TRUE(rig.serve()) << rig.err();
    ASSERT_NE(rig.wait_started(), None) << rig.err();
    send_key(rig.d, XK_F12);
    Window w = rig.wait_windowed();
    ASSERT_NE(w, None) << rig.err();
    EXPECT_FALSE(rig.serve(1)) << "the new window's set-up read the pictures again";
    // Framing and mapping send configure events of the size the window already has.
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    EXPECT_EQ(rig.resize_lines(), 0) << rig.out();

    XResizeWindow(rig.d, w, 500, 400);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.wait_resize_lines(1));
    WindowInfo info;
    ASSERT_TRUE(window_info(rig.d, w, &info));
    EXPECT_EQ(info.width, 500u);
    EXPECT_EQ(info.height, 400u);

    // The moves come between two size changes, so once the second line is there they have
    // been handled too.
    XMoveWindow(rig.d, w, 60, 40);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    XMoveWindow(rig.d, w, 20, 30);
    XResizeWindow(rig.d, w, 520, 410);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.wait_resize_lines(2));
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    EXPECT_EQ(rig.resize_lines(), 2) << rig.out();
    EXPECT_TRUE(rig.alive());
}

// Each new window records its own size at creation; configure events after a switch are
// compared with that, not with the size the previous window had reached.
TEST(SpineWindowed, SizeAfterASwitchIsComparedWithTheNewWindow) {
    Rig rig;
    ASSERT_DUMMY_UP(rig, true);
    rig.start_served();
    ASSERT_TRUE(rig.serve()) << rig.err();
    Window fs = rig.wait_started();
    ASSERT_NE(fs, None) << rig.err();

    XResizeWindow(rig.d, fs, 600, 400);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.wait_resize_lines(1));

    send_key(rig.d, XK_F12);
    Window w = rig.wait_windowed();
    ASSERT_NE(w, None) << rig.err();
    XMoveWindow(rig.d, w, 30, 30);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    XResizeWindow(rig.d, w, 500, 380);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.wait_resize_lines(2));
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    EXPECT_EQ(rig.resize_lines(), 2) << "the windowed window's 640x480 was compared with 600x400";

    rig.key_to_window(w, XK_F12);
    fs = rig.wait_fullscreen(640, 480);
    ASSERT_NE(fs, None);
    // A real configure of the new fullscreen window that keeps its 640x480.
    XMoveWindow(rig.d, fs, 8, 6);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    XResizeWindow(rig.d, fs, 600, 400);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.wait_resize_lines(3));
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    EXPECT_EQ(rig.resize_lines(), 3) << "the new fullscreen window was compared with 500x380";
}

// Only a type whose name starts with a capital W closes the demo; the rest are ignored, and so
// is a type that names no atom at all.
struct MessageCase {
    const char *name;
    const char *atom; // interned by the test; null: the raw value below
    Atom raw;
};

// Names the case in test listings instead of its bytes.
static void PrintTo(const MessageCase &c, std::ostream *os) {
    *os << c.name;
}

class SpineClientMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(SpineClientMessage, IsIgnored) {
    const MessageCase &c = GetParam();
    Rig rig;
    ASSERT_DUMMY_UP(rig, false);
    rig.start();
    Window fs = rig.wait_started();
    ASSERT_NE(fs, None) << rig.err();

    Atom type = c.atom ? XInternAtom(rig.d, c.atom, False) : c.raw;
    send_client_message(rig.d, fs, type, (long)XInternAtom(rig.d, "WM_DELETE_WINDOW", False));
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    EXPECT_TRUE(rig.alive());
    EXPECT_EQ(find_override_window(rig.d), fs);
    EXPECT_EQ(count_of(rig.out(), "Exiting sanely..."), 0);

    // The close request behind it is still handled, so the first one was read and passed over.
    send_client_message(rig.d, fs, XInternAtom(rig.d, "WM_PROTOCOLS", False),
                        (long)XInternAtom(rig.d, "WM_DELETE_WINDOW", False));
    ASSERT_TRUE(rig.gone());
    EXPECT_EQ(count_of(rig.out(), "Exiting sanely...\n"), 1) << rig.out();
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
}

INSTANTIATE_TEST_SUITE_P(
    Types, SpineClientMessage,
    ::testing::Values(MessageCase{"OtherCapital", "PLOVIKA_PING", 0},
                      MessageCase{"Underscore", "_NET_WM_PING", 0},
                      MessageCase{"LowerCaseW", "wm_protocols", 0},
                      // No atom has the value 0, nor one this high on a fresh server.
                      MessageCase{"NoneAtom", nullptr, 0},
                      MessageCase{"UnknownAtom", nullptr, 0x1ffffff0}),
    [](const ::testing::TestParamInfo<MessageCase> &i) { return i.param.name; });

// A termination request from outside ends the loop like Escape: the mode is restored before
// the final SIGINT takes both processes down. Sent to the render process alone, or to the whole
// group as a terminal's Ctrl-C or hangup does, which ends the music process at once.
struct SignalCase {
    const char *name;
    int sig;
    bool to_group;
};

static void PrintTo(const SignalCase &c, std::ostream *os) {
    *os << c.name;
}

class SpineSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SpineSignal, RestoresTheDesktopMode) {
    const SignalCase &c = GetParam();
    Rig rig;
    ASSERT_DUMMY_UP(rig, false);
    rig.start();
    ASSERT_NE(rig.wait_started(), None) << rig.err();
    pid_t render = find_render_process(rig.demo, kEnd);
    ASSERT_GT(render, 0);

    kill(c.to_group ? -rig.demo.pid : render, c.sig);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_FALSE(keyboard_grabbed_by_other(rig.d));
    // Whichever process the request reached, the started command ends by it.
    EXPECT_TRUE(killed_by(rig.demo.status, c.sig)) << "started command: " << rig.demo.status;
}

// The same while the pictures are still decoding, one of them stuck in a read that never ends.
// The decoding comes before the mode switch, so the render process gives up on its window with
// nothing switched or grabbed, and the stuck read does not hold it. Sent to the group, the signal
// ends the music process too, waiting at the start gate.
TEST_P(SpineSignal, DuringDecodingEndsBeforeAnythingIsSwitched) {
    const SignalCase &c = GetParam();
    Rig rig;
    ASSERT_DUMMY_UP(rig, false);
    rig.start_held();
    pid_t render = find_render_process(rig.demo, kUp);
    ASSERT_GT(render, 0);
    ASSERT_TRUE(wait_until(
        [&] { return process_has_open(render, rig.demo.workdir + "/pictures/error.png"); }, kUp))
        << rig.err();
    // Every thread of it waits: the decoding in the open, the rest for the pictures.
    ASSERT_TRUE(wait_until([&] { return process_asleep(render); }, kUp));
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH)) << "switched before the pictures were decoded";

    kill(c.to_group ? -rig.demo.pid : render, c.sig);
    if (c.to_group) {
        ASSERT_TRUE(wait_demo(rig.demo, kEnd));
        EXPECT_TRUE(killed_by(rig.demo.status, c.sig)) << "started command: " << rig.demo.status;
    }
    ASSERT_TRUE(rig.gone()) << "a picture stuck in its read held the render process";
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_FALSE(keyboard_grabbed_by_other(rig.d));
    EXPECT_EQ(find_override_window(rig.d), None);
    // A request to the render process alone ends the started command by the same signal.
    if (!c.to_group) {
        EXPECT_TRUE(killed_by(rig.demo.status, c.sig)) << "started command: " << rig.demo.status;
    }
    EXPECT_EQ(rig.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SpineSignal,
                         ::testing::Values(SignalCase{"TermToRender", SIGTERM, false},
                                           SignalCase{"IntToRender", SIGINT, false},
                                           SignalCase{"HupToRender", SIGHUP, false},
                                           SignalCase{"IntToGroup", SIGINT, true},
                                           SignalCase{"HupToGroup", SIGHUP, true}),
                         [](const ::testing::TestParamInfo<SignalCase> &i) {
                             return i.param.name;
                         });

// The demo ends its own two processes only: a process that shares its process group (a
// launcher's, a script's) or the other end of a pipeline lives on.
struct NeighbourCase {
    const char *name;
    const char *script; // run by sh with $0 the program; leaves "neighbour.pid" or "after.txt"
};

static void PrintTo(const NeighbourCase &c, std::ostream *os) {
    *os << c.name;
}

class SpineNeighbours : public ::testing::TestWithParam<NeighbourCase> {};

// The members of a process group whose command is the demo's, by name.
static std::vector<pid_t> demo_processes(pid_t group) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    while (struct dirent *e = proc ? readdir(proc) : nullptr) {
        pid_t p = atoi(e->d_name);
        if (p <= 0 || getpgid(p) != group)
            continue;
        std::string comm = read_file("/proc/" + std::to_string(p) + "/comm");
        // A zombie has done all it will: it counts as gone.
        if ((comm == "plovika\n" || comm == "plovika-music\n") && process_state(p) != 'Z')
            found.push_back(p);
    }
    if (proc)
        closedir(proc);
    return found;
}

TEST_P(SpineNeighbours, LiveOnAfterEscape) {
    const NeighbourCase &c = GetParam();
    Rig rig;
    ASSERT_DUMMY_UP(rig, false);
    std::string dir = make_waiting_workdir(&rig.tune_fd);
    rig.demo = start_demo(rig.server.display, dir, {}, {"/bin/sh", "-c", c.script, PLOVIKA_BINARY});
    ASSERT_NE(rig.wait_fullscreen(640, 480), None) << rig.err();
    ASSERT_TRUE(wait_until([&] { return demo_processes(rig.demo.pid).size() == 2; }, kUp));
    send_key(rig.d, XK_Escape);
    EXPECT_TRUE(wait_until([&] { return demo_processes(rig.demo.pid).empty(); }, kEnd))
        << "the demo's processes did not end";
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    std::string pid_text = read_file(dir + "/neighbour.pid");
    if (!pid_text.empty()) {
        pid_t neighbour = atoi(pid_text.c_str());
        // The demo is gone, so any signal it sent the neighbour has been sent: one that killed it
        // shows as pending, or as the neighbour gone.
        EXPECT_FALSE(signalled_or_gone(neighbour))
            << "the neighbour in the demo's group was killed";
        kill(neighbour, SIGKILL);
    } else {
        // The pipeline's reader saw its end of file and the script went on after the demo.
        EXPECT_TRUE(wait_until([&] { return read_file(dir + "/after.txt") == "back\n"; }, kEnd))
            << "the script did not go on after the demo";
        ASSERT_TRUE(wait_demo(rig.demo, kEnd));
        EXPECT_TRUE(exited_with(rig.demo.status, 0)) << rig.demo.status;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, SpineNeighbours,
    ::testing::Values(NeighbourCase{"SleeperInTheGroup",
                                    "sleep 600 & echo $! > neighbour.pid; exec \"$0\""},
                      NeighbourCase{"BehindTee", "\"$0\" | tee tee.txt; echo back > after.txt"}),
    [](const ::testing::TestParamInfo<NeighbourCase> &i) { return i.param.name; });

// ---------------------------------------------------------------------------------------------
// Servers and systems the demo cannot fully use.

TEST(SpineDegraded, WithoutVidModeTheFullscreenWindowCoversTheScreen) {
    Rig rig;
    // A screen size that is neither the requested 640x480 nor a size the demo could guess.
    ASSERT_TRUE(rig.up_xvfb(800, 600)) << rig.server.log;
    rig.start();
    Window fs = rig.wait_fullscreen(800, 600);
    ASSERT_NE(fs, None) << "no grabbed 800x600 fullscreen window; stderr: " << rig.err();
    EXPECT_TRUE(rig.wait_gate_passed());
    WindowInfo info;
    ASSERT_TRUE(window_info(rig.d, fs, &info));
    EXPECT_EQ(info.x, 0);
    EXPECT_EQ(info.y, 0);
    EXPECT_TRUE(info.override_redirect);
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    EXPECT_EQ(rig.own_err(), kNoVidMode);

    // Both switches work, and the missing extension is reported only once.
    send_key(rig.d, XK_F12);
    Window w = rig.wait_windowed();
    ASSERT_NE(w, None) << rig.err();
    ASSERT_TRUE(window_info(rig.d, w, &info));
    EXPECT_EQ(info.width, 640u);
    EXPECT_EQ(info.height, 480u);
    rig.key_to_window(w, XK_F12);
    ASSERT_NE(rig.wait_fullscreen(800, 600), None) << rig.err();
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    EXPECT_EQ(rig.own_err(), kNoVidMode);

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
}

// A display number with no server behind it.
static std::string unused_display() {
    for (int n = 731; n < 1000; n++) {
        struct stat st;
        std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
        std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
        if (stat(sock.c_str(), &st) != 0 && stat(lock.c_str(), &st) != 0)
            return ":" + std::to_string(n);
    }
    return ":999";
}

// The one line names the display and why it did not open.
struct NoDisplayCase {
    const char *name;
    bool unset; // DISPLAY empty rather than naming a display nobody serves
};

static void PrintTo(const NoDisplayCase &c, std::ostream *os) {
    *os << c.name;
}

class SpineNoDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(SpineNoDisplay, TheCommandFailsAtOnceSayingWhy) {
    Rig rig;
    std::string display = GetParam().unset ? "" : unused_display();
    auto t0 = std::chrono::steady_clock::now();
    rig.start_on(display);
    ASSERT_TRUE(wait_demo(rig.demo, 5)) << "still running without a display";
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(exited_with(rig.demo.status, 1)) << "wait status " << rig.demo.status;
    EXPECT_LT(took, 3 * time_scale());
    ASSERT_TRUE(rig.gone());
    std::string expected = GetParam().unset
                               ? "Could not open display: DISPLAY is not set\n"
                               : "Could not open display " + display + ": Connection refused\n";
    EXPECT_EQ(rig.own_err(), expected);
    EXPECT_EQ(rig.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Displays, SpineNoDisplay,
                         ::testing::Values(NoDisplayCase{"NobodyServesIt", false},
                                           NoDisplayCase{"DisplayUnset", true}),
                         [](const ::testing::TestParamInfo<NoDisplayCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(SpineDegraded, WithoutGLXNothingIsSwitchedOrGrabbed) {
    Rig rig;
    ASSERT_TRUE(rig.up_dummy(false, {"-extension", "GLX"})) << rig.server.log;
    rig.start();
    ASSERT_TRUE(wait_demo(rig.demo, kEnd)) << "still running without GLX";
    EXPECT_TRUE(exited_with(rig.demo.status, 1)) << "wait status " << rig.demo.status;
    ASSERT_TRUE(rig.gone());
    EXPECT_EQ(lines_of(rig.own_err()).size(), 1u) << rig.err();
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_FALSE(keyboard_grabbed_by_other(rig.d));
    EXPECT_FALSE(pointer_grabbed_by_other(rig.d));
    EXPECT_EQ(find_override_window(rig.d), None);
}

#ifdef PLOVIKA_FAIL_FORK
// With no second process there is no music, but the demo itself must still run and end.
TEST(SpineDegraded, AFailedForkLeavesASilentDemo) {
    Rig rig;
    ASSERT_DUMMY_UP(rig, false);
    rig.start({"LD_PRELOAD=" PLOVIKA_FAIL_FORK});
    ASSERT_NE(rig.wait_fullscreen(640, 480), None) << rig.err();
    EXPECT_TRUE(rig.mode_is(640, 480));
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    EXPECT_EQ(rig.own_err(), "Could not start the music process: the demo plays without sound\n");
    EXPECT_EQ(find_render_process(rig.demo, 0), -1) << "a second process exists after all";

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    // Alone, the render process's status is the command's: no tune played, so 1.
    EXPECT_TRUE(exited_with(rig.demo.status, 1)) << "wait status " << rig.demo.status;
}
#endif

// ---------------------------------------------------------------------------------------------
// Fullscreen on a desktop: in the desktop's own mode, beside other programs, in a 4:3 picture.

static bool has_atom(const std::vector<std::string> &atoms, const char *name) {
    for (const std::string &a : atoms)
        if (a == name)
            return true;
    return false;
}

// What a fullscreen window in the desktop's mode carries: the fullscreen state asked of the
// window manager, the compositor bypass, the managed window's identity, and no grabs.
static void expect_keep_mode_window(Rig &rig, Window w, unsigned screen_w, unsigned screen_h,
                                    bool with_wm) {
    WindowInfo info;
    ASSERT_TRUE(window_info(rig.d, w, &info));
    EXPECT_EQ(info.x, 0);
    EXPECT_EQ(info.y, 0);
    EXPECT_EQ(info.width, screen_w);
    EXPECT_EQ(info.height, screen_h);
    EXPECT_FALSE(info.override_redirect);
    EXPECT_TRUE(
        has_atom(atom_names_property(rig.d, w, "_NET_WM_STATE"), "_NET_WM_STATE_FULLSCREEN"));
    EXPECT_EQ(cardinal_property(rig.d, w, "_NET_WM_BYPASS_COMPOSITOR"), 1);
    EXPECT_EQ(window_class(rig.d, w), "plovika/Plovika");
    EXPECT_EQ(icon_name(rig.d, w), "PLOVIKA");
    // The close protocol's atom is only looked up, never made: on a server where no window
    // manager has made it there is no protocol to register, and no one to send it.
    if (with_wm) {
        EXPECT_TRUE(has_wm_protocol(rig.d, w, "WM_DELETE_WINDOW"));
    }
    EXPECT_FALSE(keyboard_grabbed_by_other(rig.d));
    EXPECT_FALSE(pointer_grabbed_by_other(rig.d));
}

// With openbox, and with no window manager at all, where the window covers the screen by its
// own size. The window manager's close, F12 and Escape work as in the other modes.
class SpineKeepMode : public ::testing::TestWithParam<bool> {};

TEST_P(SpineKeepMode, FullscreenIsAManagedWindowInTheDesktopMode) {
    bool with_wm = GetParam();
    Rig rig;
    ASSERT_DUMMY_UP(rig, with_wm);
    rig.args = {"--keep-mode"};
    rig.start();
    Window w = rig.wait_windowed(kDesktopW, kDesktopH);
    ASSERT_NE(w, None) << "no fullscreen window of the desktop's size; stderr: " << rig.err();
    ASSERT_TRUE(rig.wait_gate_passed()) << rig.err();
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    expect_keep_mode_window(rig, w, kDesktopW, kDesktopH, with_wm);

    // Keys straight to the window: with no grab, where XTEST keys go depends on a focus that a
    // window manager just starting may still move.
    send_key_event(rig.d, w, XK_F12);
    Window windowed = rig.wait_windowed(640, 480);
    ASSERT_NE(windowed, None) << "no 640x480 window after F12; stderr: " << rig.err();
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    send_key_event(rig.d, windowed, XK_F12);
    w = rig.wait_windowed(kDesktopW, kDesktopH);
    ASSERT_NE(w, None) << "no fullscreen window after the second F12; stderr: " << rig.err();
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_TRUE(
        has_atom(atom_names_property(rig.d, w, "_NET_WM_STATE"), "_NET_WM_STATE_FULLSCREEN"));
    ASSERT_TRUE(wait_until([&] { return rig.err().find(kPacing) != std::string::npos; }, kUp))
        << rig.err();
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    EXPECT_EQ(rig.err(), kPacing);

    if (with_wm) {
        ASSERT_EQ(run_command(rig.server.display, {"wmctrl", "-c", "PLOVIKA"}, kEnd), 0);
        ASSERT_TRUE(rig.gone()) << "the demo is still running after the close request";
        EXPECT_EQ(count_of(rig.out(), "Exiting sanely...\n"), 1) << rig.out();
    } else {
        send_key_event(rig.d, w, XK_Escape);
        ASSERT_TRUE(rig.gone()) << "the demo is still running after Escape";
        EXPECT_EQ(count_of(rig.out(), "Exiting sanely..."), 0) << rig.out();
    }
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    // Ended by the user: the render process left through its own exit, and the command says so.
    EXPECT_TRUE(exited_with(rig.demo.status, 0))
        << "started command: " << rig.demo.status << "; stderr: " << rig.err();
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, SpineKeepMode, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Openbox" : "NoWindowManager";
                         });

// Xwayland: a mode switch there would only stretch the picture, so fullscreen stays in the
// desktop's mode without being asked, and says so once.
TEST(SpineXwayland, FullscreenKeepsTheDesktopModeUnasked) {
    if (run_command("", {"sh", "-c", "command -v weston && command -v Xwayland"}, kEnd) != 0)
        GTEST_SKIP() << "weston or Xwayland is not installed";
    const unsigned kW = 1280, kH = 720;
    Rig rig;
    ASSERT_TRUE(rig.up_weston(kW, kH)) << rig.server.log;
    int mode_w = 0, mode_h = 0;
    ASSERT_TRUE(current_mode(rig.d, &mode_w, &mode_h)) << "Xwayland has no video modes to keep";
    rig.start();
    Window w = rig.wait_windowed(kW, kH);
    ASSERT_NE(w, None) << "no window of the screen's size; stderr: " << rig.err();
    ASSERT_TRUE(rig.wait_gate_passed()) << rig.err();
    EXPECT_TRUE(rig.mode_is(mode_w, mode_h));
    expect_keep_mode_window(rig, w, kW, kH, true);

    // Xwayland takes no XTEST keys from a client, so the keys go to the window directly.
    send_key_event(rig.d, w, XK_F12);
    Window windowed = rig.wait_windowed(640, 480);
    ASSERT_NE(windowed, None) << "no 640x480 window after F12; stderr: " << rig.err();
    send_key_event(rig.d, windowed, XK_F12);
    w = rig.wait_windowed(kW, kH);
    ASSERT_NE(w, None) << "no fullscreen window after the second F12; stderr: " << rig.err();
    EXPECT_TRUE(rig.mode_is(mode_w, mode_h));
    ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
    // Xwayland has no screen-saver extension either: the saver is held off by resetting it.
    EXPECT_EQ(rig.own_err(), "Xwayland: fullscreen keeps the desktop's video mode, since a mode "
                             "switch would only stretch the picture\n"
                             "No MIT-SCREEN-SAVER extension: the screen saver is kept off by "
                             "resetting it\n");

    send_client_message(rig.d, w, XInternAtom(rig.d, "WM_PROTOCOLS", False),
                        (long)XInternAtom(rig.d, "WM_DELETE_WINDOW", False));
    ASSERT_TRUE(rig.gone());
    EXPECT_EQ(count_of(rig.out(), "Exiting sanely...\n"), 1) << rig.out();
    EXPECT_TRUE(rig.mode_is(mode_w, mode_h));
}

// A second copy cannot have the grabs the first one holds: after a short retry it plays in a
// managed window in the desktop's mode, and the first plays on untouched.
TEST(SpineGrab, ARefusedGrabPlaysInAWindowAndLeavesTheHolderAlone) {
    Rig rig;
    ASSERT_DUMMY_UP(rig, true);
    rig.start();
    Window first = rig.wait_started();
    ASSERT_NE(first, None) << rig.err();

    int second_tune = -1;
    std::string second_dir = make_waiting_workdir(&second_tune);
    auto t0 = std::chrono::steady_clock::now();
    Demo second = start_demo(rig.server.display, second_dir);
    struct Cleanup {
        Demo &demo;
        int fd;
        ~Cleanup() {
            kill_demo(demo);
            close(fd);
            remove_scratch_dir(demo.workdir);
        }
    } cleanup{second, second_tune};

    Window w = rig.wait_windowed(640, 480);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_NE(w, None) << "no managed window from the second copy; stderr: "
                       << read_file(second.err_path);
    RecordProperty("seconds_to_window", std::to_string(took));
    // About a second of retries (1.1 s in all on an idle machine), on top of the start-up of a
    // GL context on a busy one.
    EXPECT_LT(took, 5.0);
    WindowInfo info;
    ASSERT_TRUE(window_info(rig.d, w, &info));
    EXPECT_FALSE(info.override_redirect);
    EXPECT_EQ(window_class(rig.d, w), "plovika/Plovika");
    EXPECT_TRUE(has_wm_protocol(rig.d, w, "WM_DELETE_WINDOW"));
    ASSERT_TRUE(frames_drawn_since_now(rig.d, w, 3, kUp)) << "the second copy stopped drawing";
    EXPECT_EQ(read_file(second.err_path),
              std::string("Could not grab the keyboard: another program holds it; playing in a "
                          "window\n") +
                  kPacing);

    // The first copy keeps its window, its mode and its grabs.
    EXPECT_EQ(find_override_window(rig.d), first);
    EXPECT_TRUE(rig.mode_is(640, 480));
    EXPECT_TRUE(keyboard_grabbed_by_other(rig.d));

    // The first copy's grab keeps the keyboard from the second's window, but not a key sent
    // to it.
    send_key_event(rig.d, w, XK_Escape);
    ASSERT_TRUE(wait_group_gone(second, kEnd)) << "the second copy is still running after Escape";
    EXPECT_TRUE(exited_with(second.status, 0)) << "second copy: " << second.status;
    EXPECT_TRUE(rig.alive());
    EXPECT_EQ(find_override_window(rig.d), first);
    EXPECT_TRUE(rig.mode_is(640, 480));
    EXPECT_TRUE(keyboard_grabbed_by_other(rig.d));
    EXPECT_EQ(rig.err(), kPacing);

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
}

// The mode a crashed copy leaves to its music process is the desktop's as it was when that copy
// first switched: a second copy that starts beside the first finds the first's 640x480, and
// after F12 (the first gone by then) switches from the desktop's own mode. Killed, it gets that
// back, not the first copy's 640x480.
TEST(SpineGrab, ASecondCopyKilledRestoresTheDesktopsModeNotTheFirstCopys) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    Rig rig;
    ASSERT_DUMMY_UP(rig, true);
    rig.start();
    ASSERT_NE(rig.wait_started(), None) << rig.err();
    ASSERT_TRUE(rig.mode_is(640, 480));

    OtherCopy other(rig.server.display);
    Demo &second = other.demo;
    Window w = rig.wait_windowed(640, 480);
    ASSERT_NE(w, None) << "no managed window from the second copy; stderr: "
                       << read_file(second.err_path);

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    ASSERT_TRUE(rig.mode_is(kDesktopW, kDesktopH));

    send_key_event(rig.d, w, XK_F12);
    ASSERT_TRUE(wait_until([&] { return rig.mode_is(640, 480); }, kEnd))
        << "F12 did not switch the second copy; stderr: " << read_file(second.err_path);
    pid_t render = find_render_process(second, kEnd);
    ASSERT_GT(render, 0);
    kill(render, SIGKILL);
    EXPECT_TRUE(wait_until([&] { return rig.mode_is(kDesktopW, kDesktopH); }, 1))
        << "the second copy's music process did not put the desktop's own mode back";
    EXPECT_TRUE(wait_group_gone(second, kEnd));
    EXPECT_EQ(count_of(read_file(second.err_path), "desktop mode restored"), 1)
        << read_file(second.err_path);
}

// Another client holds the keyboard or the pointer from before the start: the demo has already
// switched the mode when its grab is refused, and must switch it back before it plays in a
// window. Once the grab is free, F12 gives a proper fullscreen window.
struct HeldGrabCase {
    const char *name;
    bool keyboard; // else the pointer
    const char *line;
};

static void PrintTo(const HeldGrabCase &c, std::ostream *os) {
    *os << c.name;
}

class SpineHeldGrab : public ::testing::TestWithParam<HeldGrabCase> {};

TEST_P(SpineHeldGrab, PlaysInAWindowInTheDesktopMode) {
    const HeldGrabCase &c = GetParam();
    Rig rig;
    ASSERT_DUMMY_UP(rig, true);
    // A connection of its own, so that the test's probes never release this grab.
    Display *holder = open_display(rig.server.display);
    ASSERT_NE(holder, nullptr);
    struct Close {
        Display *d;
        ~Close() {
            if (d)
                XCloseDisplay(d);
        }
    } close_holder{holder};
    Window root = DefaultRootWindow(holder);
    int grabbed =
        c.keyboard ? XGrabKeyboard(holder, root, False, GrabModeAsync, GrabModeAsync, CurrentTime)
                   : XGrabPointer(holder, root, False, ButtonPressMask, GrabModeAsync,
                                  GrabModeAsync, None, None, CurrentTime);
    ASSERT_EQ(grabbed, GrabSuccess);
    XSync(holder, False);

    rig.start();
    Window w = rig.wait_windowed(640, 480);
    ASSERT_NE(w, None) << "no managed window; stderr: " << rig.err();
    ASSERT_TRUE(rig.wait_gate_passed()) << rig.err();
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_EQ(find_override_window(rig.d), None);
    EXPECT_EQ(rig.own_err(), std::string(c.line) + "\n");

    XCloseDisplay(holder);
    close_holder.d = nullptr;
    send_key_event(rig.d, w, XK_F12);
    ASSERT_NE(rig.wait_fullscreen(640, 480), None) << "no grabbed fullscreen window after F12";
    EXPECT_TRUE(rig.mode_is(640, 480));
    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
}

INSTANTIATE_TEST_SUITE_P(
    Devices, SpineHeldGrab,
    ::testing::Values(
        HeldGrabCase{"Keyboard", true,
                     "Could not grab the keyboard: another program holds it; playing in a window"},
        HeldGrabCase{"Pointer", false,
                     "Could not grab the pointer: another program holds it; playing in a window"}),
    [](const ::testing::TestParamInfo<HeldGrabCase> &i) { return i.param.name; });

// The fullscreen scene keeps its 4:3 shape on a screen of another shape: the largest centred
// 4:3 picture, black bars around it.
struct LetterboxCase {
    const char *name;
    int screen_w, screen_h;
    bool keep_mode;
    int x, y, w, h; // the picture
};

static void PrintTo(const LetterboxCase &c, std::ostream *os) {
    *os << c.name;
}

// Empty when the screen shows the picture where it belongs: every pixel outside it black, and
// the picture lit up to its very edges (its outermost rows and columns).
static std::string letterbox_fault(const Screenshot &shot, const LetterboxCase &c) {
    long lit_bars = 0, edge = 0, lit_edge = 0;
    for (int y = 0; y < shot.height; y++) {
        for (int x = 0; x < shot.width; x++) {
            bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
            bool lit = shot.at(x, y) != 0;
            if (!inside) {
                lit_bars += lit;
            } else if (x == c.x || x == c.x + c.w - 1 || y == c.y || y == c.y + c.h - 1) {
                edge++;
                lit_edge += lit;
            }
        }
    }
    std::string fault;
    if (lit_bars)
        fault += std::to_string(lit_bars) + " lit pixels outside the picture; ";
    if (lit_edge < edge * 9 / 10)
        fault += "only " + std::to_string(lit_edge) + " of the picture's " + std::to_string(edge) +
                 " edge pixels lit";
    return fault;
}

class SpineLetterbox : public ::testing::TestWithParam<LetterboxCase> {};

TEST_P(SpineLetterbox, ShowsTheLargestCentred4To3Picture) {
    const LetterboxCase &c = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.up_xvfb(c.screen_w, c.screen_h)) << rig.server.log;
    if (c.keep_mode)
        rig.args = {"--keep-mode"};
    rig.start();
    ASSERT_TRUE(rig.wait_gate_passed()) << rig.err();
    // The fade-in lights the whole picture within its first second; a loaded machine may take
    // longer to show it.
    Screenshot shot;
    std::string fault = "no screenshot";
    wait_until(
        [&] {
            fault = take_screenshot(rig.d, &shot) ? letterbox_fault(shot, c) : "no screenshot";
            return fault.empty();
        },
        kUp);
    ASSERT_EQ(shot.width, c.screen_w);
    EXPECT_EQ(fault, "");
}

INSTANTIATE_TEST_SUITE_P(
    Screens, SpineLetterbox,
    ::testing::Values(LetterboxCase{"Wide1920x1080", 1920, 1080, false, 240, 0, 1440, 1080},
                      LetterboxCase{"Wide1920x1080KeepMode", 1920, 1080, true, 240, 0, 1440, 1080},
                      LetterboxCase{"Tall1280x1024", 1280, 1024, false, 0, 32, 1280, 960},
                      LetterboxCase{"FourThree1024x768", 1024, 768, false, 0, 0, 1024, 768}),
    [](const ::testing::TestParamInfo<LetterboxCase> &i) { return i.param.name; });

// ---------------------------------------------------------------------------------------------
// Manners: what every window tells the desktop, the window manager's ping, the screen saver.

// A text property as bytes, with the name of its type ("UTF8_STRING", "STRING").
static std::string text_property(Display *d, Window w, const char *property, std::string *type) {
    std::string text;
    Atom t;
    int format;
    unsigned long n = 0, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 1024, False, AnyPropertyType,
                           &t, &format, &n, &after, &data) == Success &&
        data) {
        text.assign((char *)data, n);
        char *name = t != None ? XGetAtomName(d, t) : nullptr;
        *type = name ? name : "";
        if (name)
            XFree(name);
        XFree(data);
    }
    return text;
}

struct MannersCase {
    const char *name;
    std::vector<std::string> args;
    bool managed;
};

static void PrintTo(const MannersCase &c, std::ostream *os) {
    *os << c.name;
}

class SpineManners : public ::testing::TestWithParam<MannersCase> {};

// The closing card's real picture, so that the window's icons can be held against the desktop
// icon that the build shrinks from the same picture.
TEST_P(SpineManners, EveryWindowSaysWhatItIsAndAnswersThePing) {
    const MannersCase &c = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.up_xvfb(1024, 768)) << rig.server.log;
    rig.wm = start_openbox(rig.server.display);
    std::string dir = make_waiting_workdir(&rig.tune_fd);
    std::string card = dir + "/pictures/lolsex.png";
    ASSERT_EQ(unlink(card.c_str()), 0);
    ASSERT_EQ(symlink(PLOVIKA_DEMO_DIR "/pictures/lolsex.png", card.c_str()), 0);
    rig.demo = start_demo(rig.server.display, dir, {}, command_with(c.args));
    Window w = c.managed ? rig.wait_windowed() : rig.wait_fullscreen(1024, 768);
    ASSERT_NE(w, None) << rig.err();
    ASSERT_TRUE(rig.wait_gate_passed()) << rig.err();
    pid_t render = find_render_process(rig.demo, 5);
    ASSERT_GT(render, 0);

    std::string type;
    EXPECT_EQ(text_property(rig.d, w, "_NET_WM_NAME", &type), "PLOVIKA");
    EXPECT_EQ(type, "UTF8_STRING");
    EXPECT_EQ(window_name(rig.d, w), "PLOVIKA");
    EXPECT_EQ(window_class(rig.d, w), "plovika/Plovika");
    EXPECT_EQ(cardinal_property(rig.d, w, "_NET_WM_PID"), (long)render);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(text_property(rig.d, w, "WM_CLIENT_MACHINE", &type), host);
    XWMHints *hints = XGetWMHints(rig.d, w);
    ASSERT_NE(hints, nullptr);
    EXPECT_TRUE((hints->flags & InputHint) && hints->input);
    XFree(hints);
    EXPECT_EQ(has_wm_protocol(rig.d, w, "_NET_WM_PING"), c.managed);
    // wmctrl lists the managed window with its process, from _NET_WM_PID.
    if (c.managed) {
        RunResult list = run({"wmctrl", "-lp"}, {"DISPLAY=" + rig.server.display});
        EXPECT_NE(list.out.find(" " + std::to_string(render) + " "), std::string::npos) << list.out;
    }

    // The icons: 48 and 128 pixels, ARGB, opaque, each the desktop icon of its size pixel for
    // pixel (the build shrinks those from the same picture).
    EXPECT_EQ(window_icons_unlike_desktop_icons(long_property(rig.d, w, "_NET_WM_ICON")), "");

    if (c.managed) {
        // The ping comes back to the root, with the window named, and the demo goes on.
        XSelectInput(rig.d, DefaultRootWindow(rig.d), SubstructureNotifyMask);
        XEvent ping = {};
        ping.xclient.type = ClientMessage;
        ping.xclient.window = w;
        ping.xclient.message_type = XInternAtom(rig.d, "WM_PROTOCOLS", False);
        ping.xclient.format = 32;
        ping.xclient.data.l[0] = (long)XInternAtom(rig.d, "_NET_WM_PING", False);
        ping.xclient.data.l[1] = 4242;
        ping.xclient.data.l[2] = (long)w;
        XSendEvent(rig.d, w, False, NoEventMask, &ping);
        bool answered = wait_until(
            [&] {
                XEvent e;
                while (XCheckTypedWindowEvent(rig.d, DefaultRootWindow(rig.d), ClientMessage, &e)) {
                    if ((Atom)e.xclient.data.l[0] == (Atom)ping.xclient.data.l[0] &&
                        e.xclient.data.l[1] == 4242 && (Window)e.xclient.data.l[2] == w)
                        return true;
                }
                return false;
            },
            kEnd);
        EXPECT_TRUE(answered) << "no answer to the ping";
        ASSERT_TRUE(rig.settle()) << "the demo stopped drawing";
        EXPECT_TRUE(rig.alive());
        EXPECT_EQ(count_of(rig.out(), "Exiting sanely..."), 0) << rig.out();
    }
    send_key_event(rig.d, w, XK_Escape);
    ASSERT_TRUE(rig.gone());
}

INSTANTIATE_TEST_SUITE_P(Windows, SpineManners,
                         ::testing::Values(MannersCase{"Fullscreen", {}, false},
                                           MannersCase{"KeepMode", {"--keep-mode"}, true},
                                           MannersCase{"Windowed", {"--windowed"}, true}),
                         [](const ::testing::TestParamInfo<MannersCase> &i) {
                             return std::string(i.param.name);
                         });

// The screen saver, set to come on after 2 s idle, stays off while the demo shows, and comes on
// again once it has ended. Without the screen-saver extension (hidden from the demo by a
// preloaded library) the demo resets the idle timer instead.
struct SaverCase {
    const char *name;
    bool hidden; // the extension hidden from the demo
};

static void PrintTo(const SaverCase &c, std::ostream *os) {
    *os << c.name;
}

class SpineScreenSaver : public ::testing::TestWithParam<SaverCase> {};

TEST_P(SpineScreenSaver, StaysOffWhileTheDemoShows) {
    const SaverCase &c = GetParam();
    Rig rig;
    ASSERT_TRUE(rig.up_xvfb(1024, 768)) << rig.server.log;
    int event_base, error_base;
    if (!XScreenSaverQueryExtension(rig.d, &event_base, &error_base))
        GTEST_SKIP() << "this Xvfb has no MIT-SCREEN-SAVER to watch the saver with";
    XSetScreenSaver(rig.d, 2, 0, PreferBlanking, AllowExposures);
    XSync(rig.d, False);
    std::vector<std::string> env;
    if (c.hidden)
        env = {"LD_PRELOAD=" PLOVIKA_X_FAULT, "PLOVIKA_X_FAULT=no-saver"};
    rig.start(env);
    ASSERT_NE(rig.wait_fullscreen(1024, 768), None) << rig.err();
    ASSERT_TRUE(rig.wait_gate_passed()) << rig.err();

    XScreenSaverInfo *info = XScreenSaverAllocInfo();
    auto saver_on = [&] {
        return XScreenSaverQueryInfo(rig.d, DefaultRootWindow(rig.d), info) &&
               info->state == ScreenSaverOn;
    };
    // Twice the saver's timeout with no input at all.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    bool came_on = false;
    while (!came_on && std::chrono::steady_clock::now() < until) {
        came_on = saver_on();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(came_on) << "the screen saver came on while the demo showed";
    EXPECT_EQ(rig.own_err().find("No MIT-SCREEN-SAVER extension") != std::string::npos, c.hidden)
        << rig.err();

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(wait_until(saver_on, 6)) << "the screen saver did not come on after the end";
    XFree(info);
}

INSTANTIATE_TEST_SUITE_P(Servers, SpineScreenSaver,
                         ::testing::Values(SaverCase{"Suspended", false},
                                           SaverCase{"ResetWithoutTheExtension", true}),
                         [](const ::testing::TestParamInfo<SaverCase> &i) {
                             return std::string(i.param.name);
                         });

// The render process's CPU time so far (user and system), in seconds.
static double cpu_seconds(pid_t p) {
    std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3, utime 14 and stime 15.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// The screen once it has stopped changing for half a second; false if it does not in `seconds`.
static bool settled_screen(Display *d, Screenshot *shot, double seconds) {
    Screenshot last;
    if (!take_screenshot(d, &last))
        return false;
    return wait_until(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Screenshot now;
            if (!take_screenshot(d, &now))
                return false;
            bool same = now.pixels == last.pixels;
            last = now;
            if (same)
                *shot = now;
            return same;
        },
        seconds);
}

// After 64 s the closing picture holds still: the demo then draws only when the window needs it
// and otherwise sleeps. The clock is moved 65 s ahead by a preloaded library once the window is
// up. What shows stays the closing picture through an exposure, a new size and F12.
TEST(SpineHeldPicture, DrawsOnlyWhatTheWindowNeeds) {
    Rig rig;
    ASSERT_TRUE(rig.up_xvfb(1024, 768)) << rig.server.log;
    rig.args = {"--windowed"};
    std::string dir = make_waiting_workdir(&rig.tune_fd);
    rig.demo = start_demo(rig.server.display, dir,
                          {"LD_PRELOAD=" PLOVIKA_CLOCK_AHEAD, "PLOVIKA_CLOCK_AHEAD=65"},
                          command_with(rig.args));
    Window w = rig.wait_windowed(640, 480);
    ASSERT_NE(w, None) << rig.err();
    ASSERT_TRUE(rig.wait_gate_passed()) << rig.err();
    pid_t render = find_render_process(rig.demo, 5);
    ASSERT_GT(render, 0);
    ASSERT_TRUE(keeps_drawing(rig.d, w, kUp)) << "the first 64 s are not being drawn";
    write_file(dir + "/clock.ahead", "");

    Screenshot held;
    ASSERT_TRUE(settled_screen(rig.d, &held, kUp)) << "the picture does not hold still";
    double cpu0 = cpu_seconds(render);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpu = cpu_seconds(render) - cpu0;
    EXPECT_LT(cpu, 0.1 * time_scale()) << "the held picture took " << cpu << " s of CPU in 2 s";

    // Covered and uncovered: the exposed window is drawn again, the same.
    Window cover = XCreateSimpleWindow(rig.d, DefaultRootWindow(rig.d), 0, 0, 640, 480, 0, 0, 0);
    XSetWindowAttributes over;
    over.override_redirect = True;
    XChangeWindowAttributes(rig.d, cover, CWOverrideRedirect, &over);
    XMapRaised(rig.d, cover);
    // Mapped and painted once the server has answered; then uncovered.
    XSync(rig.d, False);
    XDestroyWindow(rig.d, cover);
    XSync(rig.d, False);
    Screenshot exposed;
    ASSERT_TRUE(settled_screen(rig.d, &exposed, kEnd));
    EXPECT_TRUE(exposed.pixels == held.pixels) << "the exposed window shows something else";

    // A new size: drawn again, over the whole new size.
    XResizeWindow(rig.d, w, 800, 600);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.wait_resize_lines(1)) << rig.out();
    Screenshot resized;
    ASSERT_TRUE(settled_screen(rig.d, &resized, kEnd));
    EXPECT_NE(resized.at(790, 590), 0u) << "the new part of the window is not drawn";
    EXPECT_EQ(resized.at(900, 700), 0u);

    // F12: the fullscreen window, a new context, shows the picture too, and Escape ends it.
    rig.key_to_window(w, XK_F12);
    Screenshot fullscreen;
    ASSERT_TRUE(wait_until([&] { return find_override_window(rig.d) != None; }, kUp));
    ASSERT_TRUE(settled_screen(rig.d, &fullscreen, kEnd));
    EXPECT_NE(fullscreen.at(1010, 760), 0u) << "the fullscreen picture is not drawn";
    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
}
