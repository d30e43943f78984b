// The real program on private X servers, watched from outside: the fullscreen mode switch and
// its restoration, the fullscreen/windowed switch, keys, the close request, size changes, client
// messages, termination signals, and the servers it cannot fully use.
#include <gtest/gtest.h>

#include "demo.h"
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Generous for a loaded machine: the window comes up after a GL context and six pictures.
static const double kUp = 20;
static const double kEnd = 10;
// Long enough for a running demo to have handled whatever was sent before.
static const double kSettle = 0.5;

static const unsigned kDesktopW = 1024, kDesktopH = 768;

static void pause_for(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// One server (optionally with openbox), one demo on it, and the test's own connection; all of
// it is taken down when the test ends, however it ends.
struct Rig {
    XServer server;
    pid_t wm = -1;
    Display *d = nullptr;
    Demo demo;
    int tune_fd = -1;
    int picture_fd = -1; // with start_held: the last picture's pipe, until it is fed

    ~Rig() {
        kill_demo(demo);
        if (tune_fd >= 0)
            close(tune_fd);
        if (picture_fd >= 0)
            close(picture_fd);
        if (d)
            XCloseDisplay(d);
        stop_process(wm);
        stop_server(server);
        remove_scratch_dir(demo.workdir);
    }

    bool connect(bool with_wm) {
        if (server.pid < 0)
            return false;
        if (with_wm)
            wm = start_openbox(server.display);
        d = open_display(server.display);
        return d != nullptr;
    }
    bool up_dummy(bool with_wm, const std::vector<std::string> &extra = {}) {
        server = start_xorg_dummy(extra);
        return connect(with_wm);
    }
    bool up_xvfb(int w, int h) {
        server = start_xvfb(w, h);
        return connect(false);
    }

    void start(const std::vector<std::string> &env = {}) {
        start_on(server.display, env);
    }
    void start_on(const std::string &display, const std::vector<std::string> &env = {}) {
        std::string dir = make_waiting_workdir(&tune_fd);
        demo = start_demo(display, dir, env);
    }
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
    // Starts with every picture loading (one per window creation) waiting for serve().
    void start_served() {
        std::string dir = make_waiting_workdir(&tune_fd, &picture_fd);
        // Closed before the start, so that each loading waits in its open for serve().
        close(picture_fd);
        picture_fd = -1;
        demo = start_demo(server.display, dir, {"LD_PRELOAD=" PLOVIKA_HOLD_OPEN});
    }
    // Returns once the current window creation has come to its pictures, that is after it has
    // recorded the new window's size.
    bool serve() {
        return serve_picture(demo.workdir + "/pictures/error.png.hold", kUp);
    }

    bool mode_is(unsigned w, unsigned h) {
        int cw = 0, ch = 0;
        return current_mode(d, &cw, &ch) && (unsigned)cw == w && (unsigned)ch == h;
    }

    // A viewable override-redirect window of that size, with the keyboard grabbed; None if it
    // does not come.
    Window wait_fullscreen(unsigned w, unsigned h) {
        Window found = None;
        wait_until(
            [&] {
                Window c = find_override_window(d);
                WindowInfo info;
                if (c == None || !window_info(d, c, &info) || !info.viewable || info.width != w ||
                    info.height != h)
                    return false;
                found = c;
                return true;
            },
            kUp);
        // The demo grabs right after mapping. The probe grabs the keyboard itself for a moment,
        // so it waits until the demo's grab must have come, lest it take the demo's place.
        if (found == None)
            return None;
        pause_for(0.2);
        if (!wait_until([&] { return keyboard_grabbed_by_other(d); }, 2))
            return None;
        return found;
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

    // The windowed window, viewable, and framed by the window manager when one runs.
    Window wait_windowed() {
        Window found = None;
        wait_until(
            [&] {
                Window c = find_named_window(d, "PLOVIKA");
                WindowInfo info;
                if (c == None || !window_info(d, c, &info) || !info.viewable ||
                    (wm > 0 && !info.managed))
                    return false;
                found = c;
                return true;
            },
            kUp);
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
    EXPECT_TRUE(rig.mode_is(640, 480));
    EXPECT_TRUE(pointer_grabbed_by_other(rig.d));

    // Both processes run, the music process past the start gate.
    EXPECT_GT(find_render_process(rig.demo, kEnd), 0);
    EXPECT_FALSE(wait_demo(rig.demo, 0));
    pause_for(kSettle);
    EXPECT_EQ(rig.err(), "");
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
    pause_for(kSettle);
    EXPECT_FALSE(process_has_open(rig.demo.pid, tune)) << "the music started before the pictures";
    EXPECT_FALSE(wait_demo(rig.demo, 0)) << "the music process gave up at the gate";

    ASSERT_TRUE(rig.feed());
    EXPECT_TRUE(rig.wait_gate_passed()) << rig.err();
    EXPECT_NE(rig.wait_fullscreen(640, 480), None);
    EXPECT_EQ(rig.err(), "");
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
    // The music process was still waiting in the tune: the render process's final SIGINT to
    // the group ended it, and the render process itself.
    EXPECT_TRUE(killed_by(rig.demo.status, SIGINT)) << "started command: " << rig.demo.status;
    EXPECT_TRUE(killed_by(rig.demo.render_status, SIGINT))
        << "render process: " << rig.demo.render_status;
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
    EXPECT_TRUE(killed_by(rig.demo.status, SIGINT)) << "started command: " << rig.demo.status;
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
    pause_for(kSettle);
    ASSERT_TRUE(rig.alive());

    ASSERT_EQ(run_command(rig.server.display, {"wmctrl", "-c", "PLOVIKA"}, kEnd), 0);
    ASSERT_TRUE(rig.gone()) << "the demo is still running after the close request";
    EXPECT_EQ(count_of(rig.out(), "Exiting sanely...\n"), 1) << rig.out();
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_TRUE(killed_by(rig.demo.status, SIGINT)) << "started command: " << rig.demo.status;
    EXPECT_TRUE(killed_by(rig.demo.render_status, SIGINT))
        << "render process: " << rig.demo.render_status;
}

TEST(SpineWindowed, ASizeChangeIsReportedOnceAndAMoveNotAtAll) {
    Rig rig;
    ASSERT_DUMMY_UP(rig, true);
    rig.start_served();
    ASSERT_TRUE(rig.serve()) << rig.err();
    ASSERT_NE(rig.wait_started(), None) << rig.err();
    send_key(rig.d, XK_F12);
    ASSERT_TRUE(rig.serve()) << rig.err();
    Window w = rig.wait_windowed();
    ASSERT_NE(w, None) << rig.err();
    // Framing and mapping send configure events of the size the window already has.
    pause_for(kSettle);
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
    pause_for(kSettle);
    XMoveWindow(rig.d, w, 20, 30);
    XResizeWindow(rig.d, w, 520, 410);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.wait_resize_lines(2));
    pause_for(kSettle);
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
    ASSERT_TRUE(rig.serve()) << rig.err();
    Window w = rig.wait_windowed();
    ASSERT_NE(w, None) << rig.err();
    XMoveWindow(rig.d, w, 30, 30);
    XSync(rig.d, False);
    pause_for(kSettle);
    XResizeWindow(rig.d, w, 500, 380);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.wait_resize_lines(2));
    pause_for(kSettle);
    EXPECT_EQ(rig.resize_lines(), 2) << "the windowed window's 640x480 was compared with 600x400";

    rig.key_to_window(w, XK_F12);
    ASSERT_TRUE(rig.serve()) << rig.err();
    fs = rig.wait_fullscreen(640, 480);
    ASSERT_NE(fs, None);
    // A real configure of the new fullscreen window that keeps its 640x480.
    XMoveWindow(rig.d, fs, 8, 6);
    XSync(rig.d, False);
    pause_for(kSettle);
    XResizeWindow(rig.d, fs, 600, 400);
    XSync(rig.d, False);
    ASSERT_TRUE(rig.wait_resize_lines(3));
    pause_for(kSettle);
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
    pause_for(kSettle);
    EXPECT_TRUE(rig.alive());
    EXPECT_EQ(find_override_window(rig.d), fs);
    EXPECT_EQ(count_of(rig.out(), "Exiting sanely..."), 0);

    // The close request behind it is still handled, so the first one was read and passed over.
    send_client_message(rig.d, fs, XInternAtom(rig.d, "WM_PROTOCOLS", False),
                        (long)XInternAtom(rig.d, "WM_DELETE_WINDOW", False));
    ASSERT_TRUE(rig.gone());
    EXPECT_EQ(count_of(rig.out(), "Exiting sanely...\n"), 1) << rig.out();
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_TRUE(killed_by(rig.demo.render_status, SIGINT))
        << "render process: " << rig.demo.render_status;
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
    EXPECT_TRUE(killed_by(rig.demo.render_status, SIGINT))
        << "render process: " << rig.demo.render_status;
    EXPECT_TRUE(killed_by(rig.demo.status, c.to_group ? c.sig : SIGINT))
        << "started command: " << rig.demo.status;
}

// The same while the pictures are still loading: the window is up and the mode switched. Sent to
// the group, the signal ends the music process, waiting at the start gate, before the render
// process comes to the gate; the render process is held stopped until then.
TEST_P(SpineSignal, DuringLoadingRestoresTheDesktopMode) {
    const SignalCase &c = GetParam();
    Rig rig;
    ASSERT_DUMMY_UP(rig, false);
    rig.start_held();
    pid_t render = find_render_process(rig.demo, kUp);
    ASSERT_GT(render, 0);
    ASSERT_TRUE(wait_until(
        [&] { return process_has_open(render, rig.demo.workdir + "/pictures/error.png"); }, kUp))
        << rig.err();
    ASSERT_TRUE(rig.mode_is(640, 480));
    kill(render, SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return process_state(render) == 'T'; }, kEnd));

    kill(c.to_group ? -rig.demo.pid : render, c.sig);
    if (c.to_group) {
        ASSERT_TRUE(wait_demo(rig.demo, kEnd));
        EXPECT_TRUE(killed_by(rig.demo.status, c.sig)) << "started command: " << rig.demo.status;
    }
    ASSERT_TRUE(rig.feed());
    kill(render, SIGCONT);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_FALSE(keyboard_grabbed_by_other(rig.d));
    EXPECT_TRUE(killed_by(rig.demo.render_status, SIGINT))
        << "render process: " << rig.demo.render_status;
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
    pause_for(kSettle);
    EXPECT_EQ(lines_of(rig.err()).size(), 1u) << rig.err();

    // Both switches work, and the missing extension is reported only once.
    send_key(rig.d, XK_F12);
    Window w = rig.wait_windowed();
    ASSERT_NE(w, None) << rig.err();
    ASSERT_TRUE(window_info(rig.d, w, &info));
    EXPECT_EQ(info.width, 640u);
    EXPECT_EQ(info.height, 480u);
    rig.key_to_window(w, XK_F12);
    ASSERT_NE(rig.wait_fullscreen(800, 600), None) << rig.err();
    pause_for(kSettle);
    EXPECT_EQ(lines_of(rig.err()).size(), 1u) << rig.err();

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(killed_by(rig.demo.render_status, SIGINT))
        << "render process: " << rig.demo.render_status;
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

TEST(SpineDegraded, WithoutADisplayTheCommandFailsAtOnce) {
    Rig rig;
    auto t0 = std::chrono::steady_clock::now();
    rig.start_on(unused_display());
    ASSERT_TRUE(wait_demo(rig.demo, 5)) << "still running without a display";
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(exited_with(rig.demo.status, 1)) << "wait status " << rig.demo.status;
    EXPECT_LT(took, 3);
    ASSERT_TRUE(rig.gone());
    EXPECT_EQ(lines_of(rig.err()).size(), 1u) << rig.err();
    EXPECT_EQ(rig.out(), "");
}

TEST(SpineDegraded, WithoutGLXNothingIsSwitchedOrGrabbed) {
    Rig rig;
    ASSERT_TRUE(rig.up_dummy(false, {"-extension", "GLX"})) << rig.server.log;
    rig.start();
    ASSERT_TRUE(wait_demo(rig.demo, kEnd)) << "still running without GLX";
    EXPECT_TRUE(exited_with(rig.demo.status, 1)) << "wait status " << rig.demo.status;
    ASSERT_TRUE(rig.gone());
    EXPECT_EQ(lines_of(rig.err()).size(), 1u) << rig.err();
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
    pause_for(kSettle);
    EXPECT_EQ(lines_of(rig.err()).size(), 1u) << rig.err();
    EXPECT_EQ(find_render_process(rig.demo, 0), -1) << "a second process exists after all";

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(rig.mode_is(kDesktopW, kDesktopH));
    EXPECT_TRUE(killed_by(rig.demo.status, SIGINT)) << "wait status " << rig.demo.status;
}
#endif
