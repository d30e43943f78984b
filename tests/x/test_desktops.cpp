// SPDX-License-Identifier: MIT
// The demo on the desktops users have, one table of them: the dummy Xorg with one monitor and with
// two, openbox, i3, xfwm4 with its compositor, and sway with Xwayland. On each, fullscreen covers
// the screen or the monitor, F12 gives a managed window and back, and Escape ends every process
// with status 0 and the layout as it was; the session's screen saver (a stand-in on a private
// session bus) is inhibited while the demo shows and given back at the end.
#include <gtest/gtest.h>

#include "demo.h"
#include "png_write.h"
#include "xserver.h"

#include <X11/keysym.h>
#include <csignal>
#include <functional>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const double kUp = 30;
const double kEnd = 10;
// For a window manager to make a mapped window fullscreen: the demo asks again after a few
// seconds where the first request was missed, and a loaded machine takes its time over both.
const double kSettled = 30;

// A rectangle of the root, "WxH+X+Y" as xrandr writes it.
struct Area {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Area &o) const {
        return x == o.x && y == o.y && w == o.w && h == o.h;
    }
};

std::string text_of(const Area &a) {
    return std::to_string(a.w) + "x" + std::to_string(a.h) + "+" + std::to_string(a.x) + "+" +
           std::to_string(a.y);
}

// The monitors as RandR has them now, by output name. A query of the current state only: a full
// one probes the outputs, which puts back a video-mode switch.
std::vector<std::pair<std::string, Area>> monitors(const Desktop &desktop) {
    std::vector<std::string> argv = desktop_user_command(desktop);
    for (const char *arg : {"xrandr", "--current", "--listmonitors"})
        argv.push_back(arg);
    RunResult r = run(argv, {"DISPLAY=" + desktop.display}, 20);
    std::vector<std::pair<std::string, Area>> found;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // " 0: +*DUMMY0 1024/271x768/203+0+0  DUMMY0"
        Area a;
        char name[64];
        int mw, mh;
        if (sscanf(line.c_str(), " %*d: %*s %d/%dx%d/%d+%d+%d %63s", &a.w, &mw, &a.h, &mh, &a.x,
                   &a.y, name) == 7)
            found.push_back({name, a});
    }
    return found;
}

std::string text_of(const std::vector<std::pair<std::string, Area>> &list) {
    std::string text;
    for (const auto &m : list)
        text += (text.empty() ? "" : ", ") + m.first + " " + text_of(m.second);
    return text;
}

// The demo's windows, its WM_CLASS telling them from the window managers' own: the root's
// children, and theirs (a window manager's frames).
std::vector<Window> demo_windows(Display *d) {
    std::vector<Window> found;
    std::vector<Window> level = {DefaultRootWindow(d)};
    for (int depth = 0; depth < 2; depth++) {
        std::vector<Window> next;
        for (Window parent : level) {
            Window root, up, *children = nullptr;
            unsigned int n = 0;
            if (!XQueryTree(d, parent, &root, &up, &children, &n))
                continue;
            for (unsigned int i = 0; i < n; i++) {
                if (window_class(d, children[i]) == "plovika/Plovika")
                    found.push_back(children[i]);
                else
                    next.push_back(children[i]);
            }
            if (children)
                XFree(children);
        }
        level = next;
    }
    return found;
}

struct DesktopCase {
    const char *name;
    DesktopKind kind;
    bool managed_fullscreen; // fullscreen is a managed window in the desktop's mode (Xwayland)
};

void PrintTo(const DesktopCase &c, std::ostream *os) {
    *os << c.name;
}

// One desktop, its session bus with the stand-in screen saver, and the demo on it.
struct DesktopRig {
    Desktop desktop;
    SessionBus bus;
    Display *d = nullptr;
    Demo demo;
    int tune_fd = -1;

    DesktopRig() = default;
    DesktopRig(const DesktopRig &) = delete;
    DesktopRig &operator=(const DesktopRig &) = delete;
    ~DesktopRig() {
        kill_demo(demo);
        if (tune_fd >= 0)
            close(tune_fd);
        if (d)
            XCloseDisplay(d);
        stop_session_bus(bus);
        stop_desktop(desktop);
        if (!demo.workdir.empty())
            remove_scratch_dir(demo.workdir);
    }

    // The desktop and its bus; false with `why` set when either is not there.
    bool up(DesktopKind kind, std::string *why, const std::vector<std::string> &service_args = {}) {
        desktop = desktop_of(kind);
        if (!desktop.why.empty()) {
            *why = desktop.why;
            return false;
        }
        bus = start_session_bus(PLOVIKA_SCREENSAVER_STANDIN, &desktop, service_args);
        if (bus.address.empty()) {
            *why = bus.why;
            return false;
        }
        if (!start_desktop(desktop, bus.address)) {
            *why = desktop.why;
            return false;
        }
        d = open_desktop_display(desktop);
        if (!d)
            *why = "no connection to " + desktop.display;
        return d != nullptr;
    }

    // The demo with `args` in a working directory of small pictures and a tune that never comes,
    // which `edit` may change first.
    void start(const std::vector<std::string> &args = {},
               const std::function<void(const std::string &)> &edit = {}) {
        std::string dir = make_waiting_workdir(&tune_fd);
        if (edit)
            edit(dir);
        chmod(dir.c_str(), 0755);
        give_to_desktop_user(desktop, dir);
        std::vector<std::string> command = desktop_user_command(desktop);
        command.push_back(PLOVIKA_BINARY);
        command.insert(command.end(), args.begin(), args.end());
        // Without a bus of the test's, none at all: no address and no runtime folder with one.
        std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address,
                                        "XDG_RUNTIME_DIR=" + desktop.runtime_dir};
        demo = start_demo(desktop.display, dir, env, command);
    }

    // The demo's window, viewable and drawing: the fullscreen
    // one (override-redirect, or a managed one of the screen's size under Xwayland) or the
    // managed one of F12.
    // A window switch makes a new window: never `before`.
    Window wait_window(bool fullscreen, bool managed_fullscreen, Window before = None) {
        Window found = None;
        wait_until(
            [&] {
                for (Window w : demo_windows(d)) {
                    WindowInfo info;
                    if (w == before || !window_info(d, w, &info) || !info.viewable)
                        continue;
                    // Framed wherever an X window manager runs (sway's leaves Xwayland's windows
                    // where they are).
                    bool framing = desktop.wm > 0 && desktop.kind != DesktopKind::Sway;
                    bool windowed = !info.override_redirect && (!framing || info.managed);
                    if (fullscreen && !managed_fullscreen && !info.override_redirect)
                        continue;
                    if (fullscreen && managed_fullscreen &&
                        (!windowed || info.width != 1024 || info.height != 768))
                        continue;
                    if (!fullscreen && !windowed)
                        continue;
                    found = w;
                    return true;
                }
                return false;
            },
            kUp);
        if (found != None && !frames_drawn_since_now(d, found, 3, kUp))
            return None;
        return found;
    }

    std::string err() const {
        return read_file(demo.err_path);
    }
    // The demo's windows as xwininfo lists them, for a failure's message.
    std::string windows() const {
        std::vector<std::string> argv = desktop_user_command(desktop);
        for (const char *arg : {"xwininfo", "-root", "-tree"})
            argv.push_back(arg);
        RunResult r = run(argv, {"DISPLAY=" + desktop.display}, 20);
        std::string found;
        for (const std::string &line : lines_of(r.out))
            if (line.find("plovika") != std::string::npos)
                found += line + "\n";
        return found;
    }
    std::string saver_log() const {
        return read_file(bus.log);
    }
    // Whether the stand-in logs "EVENT COOKIE" within the end's bound.
    bool saver_logs(const std::string &event, unsigned cookie) const {
        std::string line = event + " " + std::to_string(cookie) + "\n";
        return wait_until([&] { return saver_log().find(line) != std::string::npos; }, kEnd);
    }
    // The cookie the stand-in gave the demo, 0 while it has none.
    unsigned inhibit_cookie() const {
        std::string log = saver_log();
        size_t at = log.find("inhibit ");
        return at == std::string::npos ? 0 : (unsigned)atol(log.c_str() + at + 8);
    }
};

// The window's place on the root.
bool window_area(Display *d, Window w, Area *area) {
    WindowInfo info;
    if (!window_info(d, w, &info))
        return false;
    area->x = info.x;
    area->y = info.y;
    area->w = (int)info.width;
    area->h = (int)info.height;
    return true;
}

class Desktops : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(Desktops, FullscreenF12AndEscapeKeepTheDesktopsLayout) {
    const DesktopCase &c = GetParam();
    DesktopRig rig;
    std::string why;
    ASSERT_TRUE(rig.up(c.kind, &why)) << why;
    int mode_w = 0, mode_h = 0;
    bool vidmode = current_mode(rig.d, &mode_w, &mode_h);
    auto layout = monitors(rig.desktop);
    ASSERT_FALSE(layout.empty()) << "xrandr lists no monitor";
    bool several = layout.size() > 1;
    if (rig.desktop.uid != 0) {
        // Only the desktop's user may connect, and the demo runs as that user.
        Display *as_test = XOpenDisplay(rig.desktop.display.c_str());
        EXPECT_EQ(as_test, nullptr) << "the test's own user reached " << rig.desktop.display;
        if (as_test)
            XCloseDisplay(as_test);
    }

    rig.start();
    Window w = rig.wait_window(true, c.managed_fullscreen);
    ASSERT_NE(w, None) << "no fullscreen window; stderr: " << rig.err() << rig.windows();
    if (rig.desktop.uid != 0) {
        std::string status = read_file("/proc/" + std::to_string(rig.demo.pid) + "/status");
        EXPECT_NE(status.find("\nUid:\t" + std::to_string(rig.desktop.uid) + "\t"),
                  std::string::npos)
            << status;
    }
    // A window manager may place the window first and make it fullscreen after (sway tiles it
    // for a moment): what it covers is looked at once it has settled.
    Area shown;
    std::vector<std::pair<std::string, Area>> now;
    auto covered = [&] {
        if (!window_area(rig.d, w, &shown))
            return false;
        if (several) {
            now = monitors(rig.desktop);
            for (const auto &m : now)
                if (m.second == shown)
                    return true;
            return false;
        }
        int mode_w = 0, mode_h = 0;
        now = {{"screen", Area{}}};
        if (!current_mode(rig.d, &mode_w, &mode_h))
            return false;
        now[0].second = Area{0, 0, mode_w, mode_h};
        return shown == now[0].second;
    };
    EXPECT_TRUE(wait_until(covered, kSettled))
        << "the fullscreen window " << text_of(shown) << " covers no "
        << (several ? "monitor" : "screen") << " of " << text_of(now) << "; stderr: " << rig.err();
    // On several monitors the others stay as they were.
    for (size_t i = 0; several && i < now.size() && i < layout.size(); i++) {
        if (!(now[i].second == shown)) {
            EXPECT_EQ(text_of(now[i].second), text_of(layout[i].second))
                << now[i].first << " changed under a window on another monitor";
        }
    }
    // The session's screen saver holds off while the demo shows.
    ASSERT_TRUE(wait_until([&] { return rig.inhibit_cookie() != 0; }, kEnd))
        << "no inhibit: " << rig.saver_log() << "; stderr: " << rig.err();
    EXPECT_NE(rig.saver_log().find(" PLOVIKA|Playing the demo\n"), std::string::npos)
        << rig.saver_log();

    // F12: a managed window in the desktop's layout, then fullscreen again. Keys go to the window
    // itself, which they reach through any grab, and on Xwayland too (no XTEST there).
    send_key_event(rig.d, w, XK_F12);
    Window windowed = rig.wait_window(false, c.managed_fullscreen, w);
    ASSERT_NE(windowed, None) << "no managed window after F12; stderr: " << rig.err()
                              << rig.windows();
    EXPECT_EQ(text_of(monitors(rig.desktop)), text_of(layout)) << "in the window";
    if (vidmode) {
        int now_w = 0, now_h = 0;
        EXPECT_TRUE(current_mode(rig.d, &now_w, &now_h) && now_w == mode_w && now_h == mode_h)
            << "the window plays in " << now_w << "x" << now_h;
    }
    send_key_event(rig.d, windowed, XK_F12);
    w = rig.wait_window(true, c.managed_fullscreen, windowed);
    ASSERT_NE(w, None) << "no fullscreen window after the second F12; stderr: " << rig.err()
                       << rig.windows();
    // One inhibit for the whole show, through both window switches.
    EXPECT_EQ(count_of(rig.saver_log(), "inhibit "), 1) << rig.saver_log();

    send_key_event(rig.d, w, XK_Escape);
    ASSERT_TRUE(wait_group_gone(rig.demo, kEnd)) << "the demo is still running after Escape";
    EXPECT_TRUE(exited_with(rig.demo.status, 0))
        << "status " << rig.demo.status << "; stderr " << rig.err();
    EXPECT_EQ(text_of(monitors(rig.desktop)), text_of(layout)) << "after Escape";
    if (vidmode) {
        int now_w = 0, now_h = 0;
        EXPECT_TRUE(current_mode(rig.d, &now_w, &now_h) && now_w == mode_w && now_h == mode_h)
            << "the desktop is left in " << now_w << "x" << now_h;
    }
    // Given back by the demo itself, not dropped with its connection.
    unsigned cookie = rig.inhibit_cookie();
    EXPECT_TRUE(rig.saver_logs("uninhibit", cookie)) << rig.saver_log();
    EXPECT_EQ(rig.saver_log().find("dropped"), std::string::npos) << rig.saver_log();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Desktops,
    ::testing::Values(DesktopCase{"DummyOneMonitor", DesktopKind::Dummy, false},
                      DesktopCase{"DummyTwoMonitors", DesktopKind::DummyTwoMonitors, false},
                      DesktopCase{"Openbox", DesktopKind::Openbox, false},
                      DesktopCase{"I3", DesktopKind::I3, false},
                      DesktopCase{"Xfwm4Compositor", DesktopKind::Xfwm4Compositor, false},
                      DesktopCase{"SwayXwayland", DesktopKind::Sway, true}),
    [](const ::testing::TestParamInfo<DesktopCase> &i) { return std::string(i.param.name); });

// The session's screen saver, on the bare dummy desktop: an inhibit that the process's death
// drops on the service's side, a service that refuses (one line, the demo plays on), a bus that
// takes the connection and never answers (the demo neither waits for it nor ends late), a bus
// without the service and no bus at all (not a word).
enum class SaverBus { StandIn, Refusing, NoService, Absent, Silent };

struct SaverCase {
    const char *name;
    SaverBus bus;
    std::string line; // what the demo says about it, "" for nothing
};

void PrintTo(const SaverCase &c, std::ostream *os) {
    *os << c.name;
}

// A socket that takes connections into its backlog and never answers: a hung bus.
int silent_socket(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 8) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

class DesktopScreenSaver : public ::testing::TestWithParam<SaverCase> {};

TEST_P(DesktopScreenSaver, IsAskedOnceAndQuietWhereThereIsNone) {
    const SaverCase &c = GetParam();
    DesktopRig rig;
    rig.desktop = desktop_of(DesktopKind::Dummy);
    ASSERT_TRUE(start_desktop(rig.desktop)) << rig.desktop.why;
    ScratchDir hung{"hungbus"};
    int hung_fd = -1;
    if (c.bus == SaverBus::Silent) {
        hung_fd = silent_socket(hung.path + "/bus");
        ASSERT_GE(hung_fd, 0);
        rig.bus.address = "unix:path=" + hung.path + "/bus";
    } else if (c.bus != SaverBus::Absent) {
        bool service = c.bus != SaverBus::NoService;
        std::vector<std::string> args;
        if (c.bus == SaverBus::Refusing)
            args = {"refuse"};
        rig.bus = start_session_bus(service ? PLOVIKA_SCREENSAVER_STANDIN : "", nullptr, args);
        ASSERT_FALSE(rig.bus.address.empty()) << rig.bus.why;
    }
    rig.d = open_desktop_display(rig.desktop);
    ASSERT_NE(rig.d, nullptr);
    rig.start();
    Window w = rig.wait_window(true, false);
    ASSERT_NE(w, None) << rig.err();
    pid_t render = find_render_process(rig.demo, kEnd);
    ASSERT_GT(render, 0);
    // Everything the demo says at its start is out by its frames.
    ASSERT_TRUE(frames_drawn_since_now(rig.d, w, 3, kUp));
    std::string err = rig.err();
    EXPECT_EQ(count_of(err, "The session"), c.line.empty() ? 0 : 1) << err;
    if (!c.line.empty()) {
        EXPECT_NE(err.find(c.line), std::string::npos) << err;
    }
    if (c.bus != SaverBus::StandIn) {
        send_key_event(rig.d, w, XK_Escape);
        ASSERT_TRUE(wait_group_gone(rig.demo, kEnd));
        EXPECT_TRUE(exited_with(rig.demo.status, 0)) << rig.err();
        if (hung_fd >= 0)
            close(hung_fd);
        return;
    }
    // Killed, the render process cannot give the inhibit back: its connection's close does.
    unsigned cookie = rig.inhibit_cookie();
    ASSERT_NE(cookie, 0u) << rig.saver_log();
    kill(render, SIGKILL);
    ASSERT_TRUE(wait_group_gone(rig.demo, kEnd));
    EXPECT_TRUE(rig.saver_logs("dropped", cookie)) << rig.saver_log();
}

INSTANTIATE_TEST_SUITE_P(
    Buses, DesktopScreenSaver,
    ::testing::Values(
        SaverCase{"KilledDropsTheInhibit", SaverBus::StandIn, ""},
        SaverCase{"RefusedIsOneLine", SaverBus::Refusing,
                  "The session's screen saver refused the inhibit (inhibits are not taken): the "
                  "desktop may blank the screen\n"},
        SaverCase{"ABusThatNeverAnswersHoldsNothingUp", SaverBus::Silent, ""},
        SaverCase{"NoServiceOnTheBus", SaverBus::NoService, ""},
        SaverCase{"NoBus", SaverBus::Absent, ""}),
    [](const ::testing::TestParamInfo<SaverCase> &i) { return std::string(i.param.name); });

// The windows' icon is the program's own, the desktop icon pixel for pixel, whatever the data
// folder's closing card is: a gray one, one too small to shrink, or none at all.
struct IconCase {
    const char *name;
    int card_channels; // 1 gray, 3 RGB; 0 for no card at all
    int card_side;
};

void PrintTo(const IconCase &c, std::ostream *os) {
    *os << c.name;
}

class DesktopIcon : public ::testing::TestWithParam<IconCase> {};

TEST_P(DesktopIcon, IsTheProgramsOwnWhateverTheDataHolds) {
    const IconCase &c = GetParam();
    DesktopRig rig;
    std::string why;
    ASSERT_TRUE(rig.up(DesktopKind::Openbox, &why)) << why;
    // --data: a folder without the card still plays.
    rig.start({"--windowed", "--data", "."}, [&](const std::string &dir) {
        std::string card = dir + "/pictures/lolsex.png";
        unlink(card.c_str());
        if (c.card_channels) {
            std::vector<unsigned char> pixels((size_t)c.card_side * c.card_side * c.card_channels,
                                              140);
            write_png(card, c.card_side, c.card_side, c.card_channels, pixels.data());
        }
    });
    Window w = rig.wait_window(false, false);
    ASSERT_NE(w, None) << rig.err();
    EXPECT_EQ(window_icons_unlike_desktop_icons(long_property(rig.d, w, "_NET_WM_ICON")), "")
        << "the card: " << c.name;
    send_key_event(rig.d, w, XK_Escape);
    EXPECT_TRUE(wait_group_gone(rig.demo, kEnd));
}

INSTANTIATE_TEST_SUITE_P(Cards, DesktopIcon,
                         ::testing::Values(IconCase{"GrayCard", 1, 256},
                                           IconCase{"SmallCard", 3, 16}, IconCase{"NoCard", 0, 0}),
                         [](const ::testing::TestParamInfo<IconCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
