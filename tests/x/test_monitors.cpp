// SPDX-License-Identifier: MIT
// The demo's fullscreen window on the dummy Xorg with one and with two monitors, with and without
// a window manager, watched through RandR and XFree86-VidMode: the monitor it covers, the others
// left alone, the layout put back after Escape and after a killed render process; a window that
// another client takes away; a second copy's window; the hints a fullscreen window carries.
#include <gtest/gtest.h>

#include "demo.h"
#include "rig.h"
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

static const double kUp = 20;
static const double kEnd = 10;

// One active CRTC as RandR tells it without probing the outputs (a probe would undo a VidMode
// switch under the demo's feet).
struct Crtc {
    unsigned long id, mode;
    int x, y;
    unsigned int width, height;
    int rotation;
    bool operator==(const Crtc &o) const {
        return id == o.id && mode == o.mode && x == o.x && y == o.y && width == o.width &&
               height == o.height && rotation == o.rotation;
    }
};

static std::ostream &operator<<(std::ostream &os, const Crtc &c) {
    return os << c.width << "x" << c.height << "+" << c.x << "+" << c.y << " (CRTC " << c.id
              << ", mode " << c.mode << ")";
}

struct Layout {
    std::vector<Crtc> crtcs;
    int screen_width = 0, screen_height = 0;
    bool operator==(const Layout &o) const {
        return crtcs == o.crtcs && screen_width == o.screen_width &&
               screen_height == o.screen_height;
    }
};

static std::ostream &operator<<(std::ostream &os, const Layout &l) {
    os << "screen " << l.screen_width << "x" << l.screen_height << ":";
    for (const Crtc &c : l.crtcs)
        os << " " << c;
    return os;
}

// Through a connection of its own, so that the screen size is the server's of now.
static Layout layout_of(const std::string &display) {
    Layout layout;
    Display *d = XOpenDisplay(display.c_str());
    if (!d)
        return layout;
    XRRScreenResources *r = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
    for (int i = 0; r && i < r->ncrtc; i++) {
        XRRCrtcInfo *c = XRRGetCrtcInfo(d, r, r->crtcs[i]);
        if (c && c->mode != None)
            layout.crtcs.push_back(
                {r->crtcs[i], c->mode, c->x, c->y, c->width, c->height, c->rotation});
        if (c)
            XRRFreeCrtcInfo(c);
    }
    if (r)
        XRRFreeScreenResources(r);
    layout.screen_width = DisplayWidth(d, DefaultScreen(d));
    layout.screen_height = DisplayHeight(d, DefaultScreen(d));
    XCloseDisplay(d);
    return layout;
}

static bool vidmode_is(Display *d, int w, int h) {
    int cw = 0, ch = 0;
    return current_mode(d, &cw, &ch) && cw == w && ch == h;
}

// The second dummy output beside the first, both 1024x768: a desktop of 2048x768. Without
// `with_640x480` the second one has no mode of the demo's size.
static bool add_second_monitor(const std::string &display, bool with_640x480) {
    return run_command(display, {"xrandr", "--addmode", "DUMMY1", "1024x768"}, kEnd) == 0 &&
           (!with_640x480 ||
            run_command(display, {"xrandr", "--addmode", "DUMMY1", "640x480"}, kEnd) == 0) &&
           run_command(
               display,
               {"xrandr", "--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"},
               kEnd) == 0;
}

struct MonitorRig : DemoRig {
    int tune_fd = -1;
    Layout before;

    ~MonitorRig() override {
        kill_demo(demo);
        if (tune_fd >= 0)
            close(tune_fd);
    }
    bool up(int monitors, bool with_wm, bool second_has_640x480 = true) {
        server = start_xorg_dummy();
        if (server.pid < 0 ||
            (monitors == 2 && !add_second_monitor(server.display, second_has_640x480)))
            return false;
        before = layout_of(server.display);
        return (int)before.crtcs.size() == monitors && connect(with_wm);
    }
    void start(const std::vector<std::string> &args = {},
               const std::vector<std::string> &env = {}) {
        std::string dir = make_waiting_workdir(&tune_fd);
        std::vector<std::string> command;
        if (!args.empty()) {
            command = {PLOVIKA_BINARY};
            command.insert(command.end(), args.begin(), args.end());
        }
        demo = start_demo(server.display, dir, env, command);
    }
    bool gone() {
        return wait_group_gone(demo, kEnd);
    }
    std::string err() const {
        return read_file(demo.err_path);
    }
    bool layout_back() {
        return wait_until([&] { return layout_of(server.display) == before; }, kEnd);
    }
};

#define ASSERT_MONITORS_UP(rig, monitors, wm)                                                      \
    ASSERT_TRUE((rig).up(monitors, wm))                                                            \
        << "no dummy Xorg with " << (monitors) << " monitor(s): " << (rig).server.log

// ---------------------------------------------------------------------------------------------
// The table: one or two monitors, with and without a window manager.

struct MonitorDeskCase {
    const char *name;
    int monitors;
    bool wm;
};

static void PrintTo(const MonitorDeskCase &c, std::ostream *os) {
    *os << c.name;
}

static std::string case_name(const ::testing::TestParamInfo<MonitorDeskCase> &i) {
    return i.param.name;
}

static const MonitorDeskCase kDesktops[] = {
    {"OneMonitor", 1, false},
    {"OneMonitorWithWindowManager", 1, true},
    {"TwoMonitors", 2, false},
    {"TwoMonitorsWithWindowManager", 2, true},
};

class MonitorDesk : public ::testing::TestWithParam<MonitorDeskCase> {
  protected:
    // Starts the demo and checks that its fullscreen window covers the first monitor in 640x480
    // and leaves the second one as it was: through RandR on two monitors (the first one's CRTC
    // switched alone), through VidMode on one.
    Window start_covering(MonitorRig &rig) {
        rig.start();
        Window w = rig.wait_fullscreen(640, 480);
        if (w == None) {
            ADD_FAILURE() << "no grabbed 640x480 fullscreen window; stderr: " << rig.err();
            return None;
        }
        WindowInfo info;
        EXPECT_TRUE(window_info(rig.d, w, &info));
        EXPECT_EQ(info.x, 0);
        EXPECT_EQ(info.y, 0);
        Layout during = layout_of(rig.server.display);
        if (GetParam().monitors == 1) {
            EXPECT_TRUE(vidmode_is(rig.d, 640, 480));
            EXPECT_EQ(during, rig.before) << "RandR was used on a single monitor";
            return w;
        }
        EXPECT_EQ(during.crtcs.size(), 2u);
        if (during.crtcs.size() == 2) {
            const Crtc &first = during.crtcs[0], &second = during.crtcs[1];
            EXPECT_EQ(first.id, rig.before.crtcs[0].id);
            EXPECT_EQ(first.width, info.width);
            EXPECT_EQ(first.height, info.height);
            EXPECT_EQ(first.x, info.x);
            EXPECT_EQ(first.y, info.y);
            EXPECT_EQ(second, rig.before.crtcs[1]) << "the other monitor was changed";
        }
        EXPECT_EQ(during.screen_width, rig.before.screen_width);
        EXPECT_NE(rig.err().find("2 monitors: fullscreen switches DUMMY0 alone to 640x480 "
                                 "through RandR\n"),
                  std::string::npos)
            << rig.err();
        return w;
    }
};

TEST_P(MonitorDesk, FullscreenCoversTheMonitorAndEscapePutsTheLayoutBack) {
    MonitorRig rig;
    ASSERT_MONITORS_UP(rig, GetParam().monitors, GetParam().wm);
    ASSERT_NE(start_covering(rig), None);

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone()) << "the demo is still running after Escape";
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
    EXPECT_TRUE(rig.layout_back())
        << "before: " << rig.before << "\nafter: " << layout_of(rig.server.display);
    EXPECT_TRUE(vidmode_is(rig.d, 1024, 768));
    EXPECT_FALSE(keyboard_grabbed_by_other(rig.d));
}

// The render process killed with the mode switched: its music process puts the layout back.
TEST_P(MonitorDesk, AKilledRenderProcessLeavesTheLayoutAsItWas) {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    MonitorRig rig;
    ASSERT_MONITORS_UP(rig, GetParam().monitors, GetParam().wm);
    ASSERT_NE(start_covering(rig), None);
    pid_t render = find_render_process(rig.demo, kEnd);
    ASSERT_GT(render, 0);

    kill(render, SIGKILL);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(rig.layout_back())
        << "before: " << rig.before << "\nafter: " << layout_of(rig.server.display);
    EXPECT_TRUE(vidmode_is(rig.d, 1024, 768));
    EXPECT_EQ(count_of(rig.err(), "desktop mode restored"), 1) << rig.err();
}

// The fullscreen window carries the EWMH fullscreen state and the compositor bypass, which no
// window manager reads on an override-redirect window but compositors and pagers do.
TEST_P(MonitorDesk, TheFullscreenWindowCarriesTheEwmhHints) {
    MonitorRig rig;
    ASSERT_MONITORS_UP(rig, GetParam().monitors, GetParam().wm);
    Window w = start_covering(rig);
    ASSERT_NE(w, None);
    std::vector<std::string> state = atom_names_property(rig.d, w, "_NET_WM_STATE");
    EXPECT_EQ(state, std::vector<std::string>{"_NET_WM_STATE_FULLSCREEN"});
    EXPECT_EQ(cardinal_property(rig.d, w, "_NET_WM_BYPASS_COMPOSITOR"), 1);
    WindowInfo info;
    ASSERT_TRUE(window_info(rig.d, w, &info));
    EXPECT_TRUE(info.override_redirect);
    EXPECT_FALSE(info.managed);
}

INSTANTIATE_TEST_SUITE_P(Desktops, MonitorDesk, ::testing::ValuesIn(kDesktops), case_name);

// ---------------------------------------------------------------------------------------------
// Another client takes the fullscreen window away: it comes back on the root where it was,
// viewable and with the grabs, and Escape or the close request still end the demo.

enum Taker { UNMAP, REPARENT_INTO_UNMAPPED, REPARENT_INTO_MAPPED };
enum Ending { BY_ESCAPE, BY_CLOSE_REQUEST };

struct TakenCase {
    const char *name;
    int monitors;
    Taker taker;
    Ending ending;
    bool wm = false;
};

static void PrintTo(const TakenCase &c, std::ostream *os) {
    *os << c.name;
}

static Window parent_of(Display *d, Window w) {
    Window root, parent = None, *children = nullptr;
    unsigned int n;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return None;
    if (children)
        XFree(children);
    return parent;
}

class TakenAway : public ::testing::TestWithParam<TakenCase> {};

TEST_P(TakenAway, TheWindowComesBackAndTheDemoStillEnds) {
    const TakenCase &c = GetParam();
    MonitorRig rig;
    ASSERT_MONITORS_UP(rig, c.monitors, c.wm);
    rig.start();
    Window w = rig.wait_fullscreen(640, 480);
    ASSERT_NE(w, None) << rig.err();
    Window root = DefaultRootWindow(rig.d);

    Window holder = None;
    if (c.taker == UNMAP) {
        XUnmapWindow(rig.d, w);
    } else {
        holder = XCreateSimpleWindow(rig.d, root, 100, 100, 200, 200, 0, 0, 0);
        if (c.taker == REPARENT_INTO_MAPPED)
            XMapWindow(rig.d, holder);
        XReparentWindow(rig.d, w, holder, 0, 0);
    }
    XSync(rig.d, False);
    ASSERT_TRUE(wait_until(
        [&] {
            WindowInfo info;
            return parent_of(rig.d, w) == root && window_info(rig.d, w, &info) && info.viewable &&
                   info.x == 0 && info.y == 0 && info.width == 640 && info.height == 480;
        },
        kEnd))
        << "the window did not come back on the root; stderr: " << rig.err();
    ASSERT_TRUE(wait_until([&] { return keyboard_grabbed_by_other(rig.d); }, kEnd))
        << "the keyboard was not grabbed again";
    EXPECT_TRUE(keeps_drawing(rig.d, w, kUp));

    if (c.ending == BY_ESCAPE)
        send_key(rig.d, XK_Escape);
    else
        send_client_message(rig.d, w, XInternAtom(rig.d, "WM_PROTOCOLS", False),
                            (long)XInternAtom(rig.d, "WM_DELETE_WINDOW", False));
    ASSERT_TRUE(rig.gone()) << "the demo did not end; stderr: " << rig.err();
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
    EXPECT_TRUE(rig.layout_back())
        << "before: " << rig.before << "\nafter: " << layout_of(rig.server.display);
    EXPECT_TRUE(vidmode_is(rig.d, 1024, 768));
    if (holder != None)
        XDestroyWindow(rig.d, holder);
}

INSTANTIATE_TEST_SUITE_P(
    Takers, TakenAway,
    ::testing::Values(
        TakenCase{"UnmappedThenEscape", 1, UNMAP, BY_ESCAPE},
        TakenCase{"UnmappedOnTwoMonitorsThenEscape", 2, UNMAP, BY_ESCAPE},
        TakenCase{"UnmappedThenCloseRequest", 2, UNMAP, BY_CLOSE_REQUEST},
        TakenCase{"ReparentedIntoAnUnmappedWindowThenEscape", 2, REPARENT_INTO_UNMAPPED, BY_ESCAPE},
        TakenCase{"ReparentedIntoAMappedWindowThenEscape", 1, REPARENT_INTO_MAPPED, BY_ESCAPE},
        TakenCase{"ReparentedIntoAMappedWindowThenCloseRequest", 2, REPARENT_INTO_MAPPED,
                  BY_CLOSE_REQUEST},
        TakenCase{"UnmappedUnderAWindowManagerThenEscape", 2, UNMAP, BY_ESCAPE, true},
        TakenCase{"ReparentedUnderAWindowManagerThenCloseRequest", 1, REPARENT_INTO_MAPPED,
                  BY_CLOSE_REQUEST, true}),
    [](const ::testing::TestParamInfo<TakenCase> &i) { return i.param.name; });

// ---------------------------------------------------------------------------------------------
// A second copy started beside a fullscreen one cannot have the grabs and plays in a window: the
// window lies where the user sees it, in the 640x480 the first copy shows.

class SecondCopy : public ::testing::TestWithParam<MonitorDeskCase> {};

TEST_P(SecondCopy, PlacesItsWindowWhereTheUserSeesIt) {
    MonitorRig rig;
    ASSERT_MONITORS_UP(rig, GetParam().monitors, GetParam().wm);
    rig.start();
    ASSERT_NE(rig.wait_fullscreen(640, 480), None) << rig.err();

    OtherCopy other(rig.server.display);
    Demo &second = other.demo;
    Window w = None;
    ASSERT_TRUE(wait_until(
        [&] {
            w = find_named_window(rig.d, "PLOVIKA");
            WindowInfo info;
            return w != None && window_info(rig.d, w, &info) && info.viewable &&
                   (!GetParam().wm || info.managed);
        },
        kUp))
        << "no window from the second copy; stderr: " << read_file(second.err_path);
    // The window manager may still be moving it into place. Its frame may push the window by a
    // border and a title bar, not more.
    WindowInfo info = {};
    auto seen = [&] {
        int w_seen = std::min(info.x + (int)info.width, 640) - std::max(info.x, 0);
        int h_seen = std::min(info.y + (int)info.height, 480) - std::max(info.y, 0);
        return w_seen > 0 && h_seen > 0 ? (double)w_seen * h_seen / (info.width * info.height)
                                        : 0.0;
    };
    bool inside = wait_until([&] { return window_info(rig.d, w, &info) && seen() >= 0.9; }, kEnd);
    EXPECT_TRUE(inside) << "the window is at " << info.width << "x" << info.height << "+" << info.x
                        << "+" << info.y << ", the user sees 640x480+0+0";
    EXPECT_TRUE(keeps_drawing(rig.d, w, kUp));
}

INSTANTIATE_TEST_SUITE_P(Desktops, SecondCopy, ::testing::ValuesIn(kDesktops), case_name);

// ---------------------------------------------------------------------------------------------
// Which monitor: the one with the pointer. Where that one has no 640x480 mode, the window covers
// it in its own mode, and nothing is switched.

struct WhichCase {
    const char *name;
    int pointer_x; // where the pointer is when the demo starts
    bool second_has_640x480;
    int x; // the window expected, and the CRTC under it
    unsigned width, height;
    const char *line;
};

static void PrintTo(const WhichCase &c, std::ostream *os) {
    *os << c.name;
}

class WhichMonitor : public ::testing::TestWithParam<WhichCase> {};

TEST_P(WhichMonitor, FullscreenGoesWhereThePointerIs) {
    const WhichCase &c = GetParam();
    MonitorRig rig;
    ASSERT_TRUE(rig.up(2, false, c.second_has_640x480)) << rig.server.log;
    XWarpPointer(rig.d, None, DefaultRootWindow(rig.d), 0, 0, 0, 0, c.pointer_x, 300);
    XSync(rig.d, False);
    rig.start();
    Window w = rig.wait_fullscreen(c.width, c.height);
    ASSERT_NE(w, None) << "no grabbed " << c.width << "x" << c.height
                       << " fullscreen window; stderr: " << rig.err();
    WindowInfo info;
    ASSERT_TRUE(window_info(rig.d, w, &info));
    EXPECT_EQ(info.x, c.x);
    EXPECT_EQ(info.y, 0);
    Layout during = layout_of(rig.server.display);
    ASSERT_EQ(during.crtcs.size(), 2u);
    int shown = c.x == 0 ? 0 : 1;
    EXPECT_EQ(during.crtcs[shown].x, info.x);
    EXPECT_EQ(during.crtcs[shown].width, info.width);
    EXPECT_EQ(during.crtcs[shown].height, info.height);
    EXPECT_EQ(during.crtcs[1 - shown], rig.before.crtcs[1 - shown]) << "the other one changed";
    EXPECT_NE(rig.err().find(c.line), std::string::npos) << rig.err();

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
    EXPECT_TRUE(rig.layout_back())
        << "before: " << rig.before << "\nafter: " << layout_of(rig.server.display);
}

INSTANTIATE_TEST_SUITE_P(
    Pointers, WhichMonitor,
    ::testing::Values(
        WhichCase{"PointerOnTheFirst", 300, true, 0, 640, 480,
                  "2 monitors: fullscreen switches DUMMY0 alone to 640x480 through RandR\n"},
        WhichCase{"PointerOnTheSecond", 1500, true, 1024, 640, 480,
                  "2 monitors: fullscreen switches DUMMY1 alone to 640x480 through RandR\n"},
        WhichCase{"PointerOnOneWithout640x480", 1500, false, 1024, 1024, 768,
                  "2 monitors: fullscreen covers DUMMY1 in its own 1024x768 mode, since it has "
                  "no mode of that size\n"}),
    [](const ::testing::TestParamInfo<WhichCase> &i) { return i.param.name; });

// ---------------------------------------------------------------------------------------------
// F12 on two monitors: the window is on the monitor the fullscreen was on, that monitor back in
// its own mode meanwhile; F12 again switches the monitor the window is on.

TEST(TwoMonitors, F12GivesAWindowOnTheSameMonitorAndBack) {
    MonitorRig rig;
    ASSERT_MONITORS_UP(rig, 2, true);
    XWarpPointer(rig.d, None, DefaultRootWindow(rig.d), 0, 0, 0, 0, 1500, 300);
    XSync(rig.d, False);
    rig.start();
    ASSERT_NE(rig.wait_fullscreen(640, 480), None) << rig.err();

    send_key(rig.d, XK_F12);
    Window w = None;
    WindowInfo info = {};
    ASSERT_TRUE(wait_until(
        [&] {
            w = find_named_window(rig.d, "PLOVIKA");
            return w != None && window_info(rig.d, w, &info) && info.viewable && info.managed;
        },
        kUp))
        << "no managed window after F12; stderr: " << rig.err();
    EXPECT_TRUE(rig.layout_back())
        << "the monitor stayed switched in a window: " << layout_of(rig.server.display);
    EXPECT_GE(info.x, 1024) << "the window is not on the second monitor";
    EXPECT_LT(info.x, 2048);

    focus_window(rig.d, w);
    send_key(rig.d, XK_F12);
    Window f = rig.wait_fullscreen(640, 480);
    ASSERT_NE(f, None) << "no fullscreen window after the second F12; stderr: " << rig.err();
    ASSERT_TRUE(window_info(rig.d, f, &info));
    EXPECT_EQ(info.x, 1024);
    Layout during = layout_of(rig.server.display);
    ASSERT_EQ(during.crtcs.size(), 2u);
    EXPECT_EQ(during.crtcs[0], rig.before.crtcs[0]);
    EXPECT_EQ(during.crtcs[1].width, 640u);

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(rig.layout_back());
}

// ---------------------------------------------------------------------------------------------
// --keep-mode on two monitors: the managed fullscreen window covers the monitor it is on, not
// the whole desktop, with or without a window manager to make it fullscreen.

class KeptMode : public ::testing::TestWithParam<bool> {};

TEST_P(KeptMode, CoversOneMonitorInItsOwnMode) {
    MonitorRig rig;
    ASSERT_MONITORS_UP(rig, 2, GetParam());
    rig.start({"--keep-mode"});
    Window w = None;
    WindowInfo info = {};
    bool covers = wait_until(
        [&] {
            w = find_named_window(rig.d, "PLOVIKA");
            return w != None && window_info(rig.d, w, &info) && info.viewable && info.x == 0 &&
                   info.y == 0 && info.width == 1024 && info.height == 768;
        },
        kUp);
    EXPECT_TRUE(covers) << "the window is " << info.width << "x" << info.height << "+" << info.x
                        << "+" << info.y << "; stderr: " << rig.err();
    EXPECT_EQ(layout_of(rig.server.display), rig.before);
    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
}

// The same window taken away by another client: unmapped, it is mapped again and covers its
// monitor once more (made fullscreen again by the window manager, where one runs).
TEST_P(KeptMode, AnUnmappedWindowIsShownAgain) {
    MonitorRig rig;
    ASSERT_MONITORS_UP(rig, 2, GetParam());
    rig.start({"--keep-mode"});
    Window w = None;
    WindowInfo info = {};
    auto covers = [&] {
        w = find_named_window(rig.d, "PLOVIKA");
        return w != None && window_info(rig.d, w, &info) && info.viewable && info.x == 0 &&
               info.y == 0 && info.width == 1024 && info.height == 768 &&
               (!GetParam() || info.managed);
    };
    ASSERT_TRUE(wait_until(covers, kUp)) << rig.err();
    ASSERT_TRUE(keeps_drawing(rig.d, w, kUp));

    XUnmapWindow(rig.d, w);
    XSync(rig.d, False);
    EXPECT_TRUE(wait_until(covers, kEnd))
        << "the window is " << info.width << "x" << info.height << "+" << info.x << "+" << info.y
        << (info.viewable ? "" : ", not viewable") << "; stderr: " << rig.err();
    focus_window(rig.d, w);
    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
}

// ---------------------------------------------------------------------------------------------
// A window manager that took the window on late, as a busy one does: it writes its own empty
// _NET_WM_STATE over the demo's on the map request, and puts fullscreen on only when a client
// message asks (or, in the second row, never). The demo asks once mapped, once more a few
// seconds on while the state is still off, and no more than that.

struct LateManagerCase {
    const char *name;
    bool honours;
    int requests; // the _NET_WM_STATE add-fullscreen messages the demo sends in all
};

class LateManager : public ::testing::TestWithParam<LateManagerCase> {};

TEST_P(LateManager, TheDemoAsksForFullscreenOnceMapped) {
    const LateManagerCase &c = GetParam();
    MonitorRig rig;
    ASSERT_MONITORS_UP(rig, 1, false);
    Display *wm = XOpenDisplay(rig.server.display.c_str());
    ASSERT_NE(wm, nullptr);
    Window root = DefaultRootWindow(wm);
    XSelectInput(wm, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(wm, False);
    Atom state = XInternAtom(wm, "_NET_WM_STATE", False);
    Atom fullscreen = XInternAtom(wm, "_NET_WM_STATE_FULLSCREEN", False);
    rig.start({"--keep-mode"});
    Window mapped = None;
    int requests = 0;
    auto serve = [&] {
        while (XPending(wm) > 0) {
            XEvent e;
            XNextEvent(wm, &e);
            if (e.type == MapRequest) {
                mapped = e.xmaprequest.window;
                XChangeProperty(wm, mapped, state, XA_ATOM, 32, PropModeReplace, nullptr, 0);
                XMapWindow(wm, mapped);
            } else if (e.type == ClientMessage && e.xclient.message_type == state &&
                       e.xclient.data.l[0] == 1 && (Atom)e.xclient.data.l[1] == fullscreen) {
                requests++;
                if (c.honours)
                    XChangeProperty(wm, e.xclient.window, state, XA_ATOM, 32, PropModeReplace,
                                    (unsigned char *)&fullscreen, 1);
            }
        }
        XFlush(wm);
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return serve(), mapped != None && requests > 0; }, kUp))
        << "no request after the map; stderr: " << rig.err();
    // Past the demo's second look (3 s after the map), with room for a loaded machine.
    wait_until(serve, 10);
    EXPECT_EQ(requests, c.requests) << rig.err();
    XCloseDisplay(wm);

    focus_window(rig.d, mapped);
    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
}

INSTANTIATE_TEST_SUITE_P(Requests, LateManager,
                         ::testing::Values(LateManagerCase{"HonoursTheFirst", true, 1},
                                           LateManagerCase{"HonoursNone", false, 2}),
                         [](const ::testing::TestParamInfo<LateManagerCase> &i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// A VidMode switch that the server takes and shows nothing of (made so by a preloaded library):
// the demo reads it back, says so, and covers the screen in its own mode instead of sitting in
// a 640x480 corner of it.

TEST(OneMonitor, AVideoModeSwitchThatDidNotTakeLeavesTheScreenCovered) {
    MonitorRig rig;
    ASSERT_MONITORS_UP(rig, 1, false);
    rig.start({}, {"LD_PRELOAD=" PLOVIKA_X_FAULT, "PLOVIKA_X_FAULT=no-switch"});
    Window w = rig.wait_fullscreen(1024, 768);
    ASSERT_NE(w, None) << "no grabbed fullscreen window covering the screen; stderr: " << rig.err();
    WindowInfo info;
    ASSERT_TRUE(window_info(rig.d, w, &info));
    EXPECT_EQ(info.x, 0);
    EXPECT_EQ(info.y, 0);
    EXPECT_TRUE(vidmode_is(rig.d, 1024, 768));
    EXPECT_EQ(count_of(rig.err(), "The XFree86-VidMode switch to 640x480 did not take: fullscreen "
                                  "covers the screen in its own mode\n"),
              1)
        << rig.err();

    send_key(rig.d, XK_Escape);
    ASSERT_TRUE(rig.gone());
    EXPECT_TRUE(exited_with(rig.demo.status, 0)) << "started command: " << rig.demo.status;
    EXPECT_TRUE(vidmode_is(rig.d, 1024, 768));
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, KeptMode, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "WithWindowManager" : "WithoutWindowManager";
                         });
