// SPDX-License-Identifier: MIT
#include "xserver.h"
#include "demo.h"
#include "proc.h"

#include <X11/Xlib.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef PLOVIKA_SOURCE_DIR
#define PLOVIKA_SOURCE_DIR "."
#endif

static int quiet_io_error(Display *) {
    return 0;
}

static bool display_answers(const std::string &name) {
    Display *d = XOpenDisplay(name.c_str());
    if (!d)
        return false;
    XCloseDisplay(d);
    return true;
}

// Display numbers are handed out here rather than by the servers' own -displayfd search. With
// that search, tests running in parallel now and then found another test's demo on their
// display: a number that a stopping server gives up can be taken again before that server has
// gone. Here a number stays claimed (an flock on a file of our own) until its server has been
// reaped. PLOVIKA_TEST_DISPLAYS=FIRST-LAST confines the numbers to a range (default 100-899).
static const int kFirstDisplay = 100, kLastDisplay = 899;

bool test_display_range(int *first, int *last) {
    *first = kFirstDisplay;
    *last = kLastDisplay;
    const char *range = getenv("PLOVIKA_TEST_DISPLAYS");
    if (!range || !*range)
        return true;
    int a, b, end = 0;
    if (sscanf(range, "%d-%d%n", &a, &b, &end) != 2 || range[end] != '\0' || a < 0 || b < a)
        return false;
    *first = a;
    *last = b;
    return true;
}

static std::string x_lock_path(int n) {
    return "/tmp/.X" + std::to_string(n) + "-lock";
}

static std::string x_socket_path(int n) {
    return "/tmp/.X11-unix/X" + std::to_string(n);
}

// Whether a server listens on the socket: a stale one refuses the connection.
static bool socket_listens(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bool listens = connect(fd, (struct sockaddr *)&addr, sizeof addr) == 0 || errno != ECONNREFUSED;
    close(fd);
    return listens;
}

// The pid a server wrote in its lock file, or 0.
static pid_t lock_owner(const std::string &path) {
    std::string text = read_file(path);
    return (pid_t)atol(text.c_str());
}

// Removes what a dead server left on display n: its lock, when the process it names is gone, and
// its socket, when nothing listens there any more. Called with the number claimed, so no server of
// the tests can be starting on it meanwhile; a live server from outside keeps its files.
void clear_dead_server_files(int n) {
    struct stat st;
    std::string lock = x_lock_path(n), socket = x_socket_path(n);
    if (stat(lock.c_str(), &st) == 0) {
        pid_t owner = lock_owner(lock);
        if (owner <= 0 || (kill(owner, 0) != 0 && errno == ESRCH))
            unlink(lock.c_str());
    }
    if (stat(lock.c_str(), &st) != 0 && lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        !socket_listens(socket))
        unlink(socket.c_str());
}

static int claim_display(int *lock_fd) {
    int first, last;
    if (!test_display_range(&first, &last))
        return -1;
    int count = last - first + 1;
    static int next = -1;
    if (next < first || next > last)
        next = first + getpid() % count;
    mkdir("/tmp/plovika-displays", 0777);
    chmod("/tmp/plovika-displays", 01777);
    for (int tries = 0; tries < count; tries++) {
        int n = first + (next - first + tries) % count;
        std::string own = "/tmp/plovika-displays/" + std::to_string(n);
        int fd = open(own.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        // A server that is not ours may hold the number too; one that died only left files.
        clear_dead_server_files(n);
        struct stat st;
        if (stat(x_lock_path(n).c_str(), &st) == 0 || lstat(x_socket_path(n).c_str(), &st) == 0) {
            close(fd);
            continue;
        }
        next = n + 1;
        *lock_fd = fd;
        return n;
    }
    return -1;
}

// Starts a server on a display number of its own; -displayfd tells when it accepts connections.
static XServer start_server_on(std::vector<std::string> args, const std::string &logname,
                               int number, int lock_fd) {
    XServer s;
    int fds[2];
    if (pipe(fds) != 0) {
        close(lock_fd);
        s.log = "pipe failed";
        return s;
    }
    char tmpl[] = "/tmp/plovika-xlog-XXXXXX";
    int logfd = mkstemp(tmpl);
    s.log = tmpl;
    args.insert(args.begin() + 1, ":" + std::to_string(number));
    args.push_back("-displayfd");
    args.push_back(std::to_string(fds[1]));
    if (logname == "xorg") {
        args.push_back("-logfile");
        args.push_back(s.log + ".xorg");
    }
    ProcSpec cmd;
    cmd.argv = args;
    cmd.out_fd = logfd;
    cmd.err_fd = logfd;
    cmd.new_group = true;
    // A test that dies (a timeout, a crash) takes its server with it instead of leaving it
    // running on the machine.
    cmd.die_with_parent = true;
    cmd.keep_fds = {fds[1]};
    pid_t child = spawn(cmd);
    close(fds[1]);
    close(logfd);
    std::string reported;
    struct pollfd p = {fds[0], POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, 15000);
        if (r <= 0)
            break;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n != 1 || c == '\n')
            break;
        reported += c;
    }
    close(fds[0]);
    if (reported.empty()) {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        clear_dead_server_files(number);
        close(lock_fd);
        return s;
    }
    s.pid = child;
    s.display = ":" + reported;
    s.lock_fd = lock_fd;
    XSetIOErrorHandler(quiet_io_error);
    if (!wait_until([&] { return display_answers(s.display); }, 10)) {
        stop_server(s);
        s.pid = -1;
    }
    return s;
}

// A number can still be taken by a server outside the tests between the check and the start;
// the server then fails, and the next number is tried.
static XServer start_server(const std::vector<std::string> &args, const std::string &logname) {
    XServer s;
    for (int attempt = 0; attempt < 5; attempt++) {
        int lock_fd = -1;
        int number = claim_display(&lock_fd);
        if (number < 0) {
            int first, last;
            s.log = test_display_range(&first, &last)
                        ? "no free display number in " + std::to_string(first) + "-" +
                              std::to_string(last)
                        : "PLOVIKA_TEST_DISPLAYS is not FIRST-LAST";
            return s;
        }
        std::string old_log = s.log;
        s = start_server_on(args, logname, number, lock_fd);
        if (!old_log.empty()) {
            unlink(old_log.c_str());
            unlink((old_log + ".xorg").c_str());
        }
        if (s.pid > 0)
            return s;
    }
    return s;
}

XServer start_xvfb(int width, int height, const std::vector<std::string> &extra) {
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args = {"Xvfb",      "-screen", "0",       screen,
                                     "-nolisten", "tcp",     "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_server(args, "xvfb");
}

static XServer start_xorg_with(const std::string &conf, const std::vector<std::string> &extra) {
    if (geteuid() != 0) {
        XServer s;
        s.log = "Xorg with the dummy driver needs root";
        return s;
    }
    std::vector<std::string> args = {"Xorg",      "-config", conf,          "-noreset",
                                     "-nolisten", "tcp",     "-novtswitch", "-keeptty"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_server(args, "xorg");
}

XServer start_xorg_dummy(const std::vector<std::string> &extra) {
    return start_xorg_with(PLOVIKA_SOURCE_DIR "/tests/xorg/dummy.conf", extra);
}

XServer start_weston_xwayland(int width, int height) {
    XServer s;
    s.runtime_dir = scratch_dir("wayland");
    chmod(s.runtime_dir.c_str(), 0700);
    std::string log = s.runtime_dir + "/weston.log";
    std::string out = s.runtime_dir + "/weston.out";
    ProcSpec cmd;
    // The pixman renderer, since the default headless one keeps no pixels; no idle lock.
    cmd.argv = {"weston",
                "--backend=headless-backend.so",
                "--use-pixman",
                "--xwayland",
                "--no-config",
                "--idle-time=0",
                "--socket=plovika-wayland",
                "--width=" + std::to_string(width),
                "--height=" + std::to_string(height),
                "--log=" + log};
    cmd.env = {"XDG_RUNTIME_DIR=" + s.runtime_dir, "DISPLAY=", "WAYLAND_DISPLAY="};
    cmd.out_path = cmd.err_path = out;
    cmd.new_group = true;
    cmd.die_with_parent = true;
    pid_t child = spawn(cmd);
    s.pid = child;
    const std::string marker = "xserver listening on display :";
    std::string number;
    wait_until(
        [&] {
            std::string text = read_file(log);
            size_t at = text.find(marker);
            if (at != std::string::npos)
                number = std::to_string(atoi(text.c_str() + at + marker.size()));
            else if (waitpid(child, nullptr, WNOHANG) == child)
                s.pid = -1;
            return !number.empty() || s.pid < 0;
        },
        15);
    if (number.empty()) {
        std::string why = "weston did not start Xwayland: " + read_file(out);
        stop_server(s);
        s.pid = -1;
        s.log = why;
        return s;
    }
    s.display = ":" + number;
    s.log = log;
    XSetIOErrorHandler(quiet_io_error);
    if (!wait_until([&] { return display_answers(s.display); }, 15)) {
        stop_server(s);
        s.pid = -1;
        s.log = "Xwayland did not answer on " + s.display;
    }
    return s;
}

void stop_process(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 300; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

void stop_server(XServer &server) {
    // weston's own clients and its Xwayland share its process group; they go with it.
    if (!server.runtime_dir.empty() && server.pid > 0)
        kill(-server.pid, SIGTERM);
    stop_process(server.pid);
    server.pid = -1;
    if (server.lock_fd >= 0) {
        // Still ours: a killed server leaves its lock and socket, which would use the number up.
        clear_dead_server_files(atoi(server.display.c_str() + 1));
        close(server.lock_fd);
        server.lock_fd = -1;
    }
    if (!server.runtime_dir.empty()) {
        remove_scratch_dir(server.runtime_dir);
        server.runtime_dir.clear();
    } else if (!server.log.empty()) {
        unlink(server.log.c_str());
        unlink((server.log + ".xorg").c_str());
        unlink((server.log + ".xorg.old").c_str());
    }
}

// Starts a window manager and waits until it manages: it owns the window manager selection of
// screen 0 before it redirects the root's map requests, and a window mapped in between is never
// managed. It is up once someone selects SubstructureRedirect on the root (only a window manager
// can) and it has named itself there; with `compositor`, once it also owns the compositing
// manager's selection.
static pid_t start_window_manager(const std::string &display, const std::vector<std::string> &argv,
                                  const std::vector<std::string> &env, bool compositor,
                                  bool *up = nullptr) {
    ProcSpec cmd;
    cmd.argv = argv;
    cmd.env = env;
    cmd.env.push_back("DISPLAY=" + display);
    cmd.new_group = true;
    cmd.die_with_parent = true;
    pid_t child = spawn(cmd);
    Display *d = XOpenDisplay(display.c_str());
    if (d) {
        Atom wm_s0 = XInternAtom(d, "WM_S0", False);
        Atom cm_s0 = XInternAtom(d, "_NET_WM_CM_S0", False);
        Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        bool managing = wait_until(
            [&] {
                XWindowAttributes wa;
                if (XGetSelectionOwner(d, wm_s0) == None ||
                    (compositor && XGetSelectionOwner(d, cm_s0) == None) ||
                    !XGetWindowAttributes(d, DefaultRootWindow(d), &wa) ||
                    !(wa.all_event_masks & SubstructureRedirectMask))
                    return false;
                Atom type;
                int format;
                unsigned long n, after;
                unsigned char *data = nullptr;
                bool named =
                    XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType,
                                       &type, &format, &n, &after, &data) == Success &&
                    n == 1;
                if (data)
                    XFree(data);
                return named;
            },
            10);
        if (up)
            *up = managing;
        XCloseDisplay(d);
    } else if (up) {
        *up = false;
    }
    return child;
}

pid_t start_openbox(const std::string &display) {
    return start_window_manager(display, {"openbox", "--sm-disable"}, {}, false);
}

// --- Desktops --------------------------------------------------------------------------------

static const char kDesktopUser[] = "plovikadesk";

bool desktop_user(uid_t *uid, gid_t *gid, std::string *why) {
    struct passwd *pw = getpwnam(kDesktopUser);
    if (!pw && geteuid() == 0) {
        // Two test programs may make it at once: the loser's useradd fails, and the user is there.
        run({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
             "/usr/sbin/nologin", kDesktopUser});
        pw = getpwnam(kDesktopUser);
    }
    if (!pw) {
        *why = geteuid() == 0
                   ? std::string("useradd could not make the user ") + kDesktopUser
                   : std::string("no user ") + kDesktopUser + " and not root to make one";
        return false;
    }
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

std::vector<std::string> desktop_user_command(const Desktop &desktop) {
    if (desktop.uid == 0)
        return {};
    // The parent-death signal goes with the change of user, so setpriv sets it again.
    return {"setpriv",
            "--reuid=" + std::to_string(desktop.uid),
            "--regid=" + std::to_string(desktop.gid),
            "--clear-groups",
            "--pdeathsig=TERM",
            "--"};
}

void give_to_desktop_user(const Desktop &desktop, const std::string &path) {
    if (desktop.uid != 0)
        run({"chown", "-R", std::to_string(desktop.uid) + ":" + std::to_string(desktop.gid), path});
}

Display *open_desktop_display(const Desktop &desktop) {
    XSetIOErrorHandler(quiet_io_error);
    if (desktop.uid == 0)
        return open_display(desktop.display);
    // The X server takes the connecting thread's effective ids as the client's: switched for this
    // thread alone (the raw calls, not glibc's, which switch every thread) around the connect.
    if (syscall(SYS_setresgid, -1, desktop.gid, -1) != 0)
        return nullptr;
    if (syscall(SYS_setresuid, -1, desktop.uid, -1) != 0) {
        syscall(SYS_setresgid, -1, 0, -1);
        return nullptr;
    }
    Display *d = open_display(desktop.display);
    syscall(SYS_setresuid, -1, 0, -1);
    syscall(SYS_setresgid, -1, 0, -1);
    return d;
}

// A dummy Xorg of the size of two monitors side by side, and the second monitor switched on right
// of the first, as `xrandr` does it on a user's desktop.
static XServer start_two_monitors(std::string *why) {
    std::string conf_dir = scratch_dir("xorgconf");
    std::string conf = read_file(PLOVIKA_SOURCE_DIR "/tests/xorg/dummy.conf");
    size_t at = conf.find("Virtual 1024 768");
    if (at != std::string::npos)
        conf.replace(at, strlen("Virtual 1024 768"), "Virtual 2048 768");
    write_file(conf_dir + "/dummy.conf", conf);
    XServer s = start_xorg_with(conf_dir + "/dummy.conf", {});
    remove_scratch_dir(conf_dir);
    if (s.pid < 0) {
        *why = s.log;
        return s;
    }
    std::vector<std::string> env = {"DISPLAY=" + s.display};
    for (const std::vector<std::string> &step :
         {std::vector<std::string>{"xrandr", "--addmode", "DUMMY1", "1024x768"},
          std::vector<std::string>{"xrandr", "--addmode", "DUMMY1", "640x480"},
          std::vector<std::string>{"xrandr", "--output", "DUMMY1", "--mode", "1024x768",
                                   "--right-of", "DUMMY0"}}) {
        RunResult r = run(step, env, 30);
        if (r.status != 0) {
            *why = "xrandr could not make the second monitor: " + r.err;
            stop_server(s);
            s.pid = -1;
            return s;
        }
    }
    return s;
}

// sway headless with the pixman renderer, as the desktop user with a runtime folder of its own;
// its configuration has it start its Xwayland at once and name the display in a file. wlroots
// lets only that user connect to it.
static bool start_sway(Desktop &desktop, const std::vector<std::string> &env) {
    desktop.runtime_dir = scratch_dir("sway");
    chmod(desktop.runtime_dir.c_str(), 0700);
    std::string named = desktop.runtime_dir + "/display";
    write_file(desktop.runtime_dir + "/config", "xwayland force\n"
                                                "output HEADLESS-1 resolution 1024x768\n"
                                                "exec sh -c 'echo $DISPLAY > " +
                                                    named + ".new && mv " + named + ".new " +
                                                    named + "'\n");
    give_to_desktop_user(desktop, desktop.runtime_dir);
    ProcSpec cmd;
    cmd.argv = desktop_user_command(desktop);
    for (const char *arg : {"sway", "-c"})
        cmd.argv.push_back(arg);
    cmd.argv.push_back(desktop.runtime_dir + "/config");
    cmd.env = {"XDG_RUNTIME_DIR=" + desktop.runtime_dir,
               "HOME=" + desktop.runtime_dir,
               "WLR_BACKENDS=headless",
               "WLR_RENDERER=pixman",
               "WLR_LIBINPUT_NO_DEVICES=1",
               "DISPLAY=",
               "WAYLAND_DISPLAY="};
    cmd.env.insert(cmd.env.end(), env.begin(), env.end());
    cmd.out_path = cmd.err_path = desktop.runtime_dir + "/sway.log";
    cmd.dir = desktop.runtime_dir;
    cmd.new_group = true;
    cmd.die_with_parent = true;
    desktop.wm = spawn(cmd);
    std::string display;
    wait_until(
        [&] {
            display = read_file(named);
            while (!display.empty() && display.back() == '\n')
                display.pop_back();
            return !display.empty() || waitpid(desktop.wm, nullptr, WNOHANG) == desktop.wm;
        },
        20);
    if (display.empty()) {
        desktop.why = "sway did not start its Xwayland: " + read_file(cmd.out_path);
        return false;
    }
    desktop.display = display;
    Display *d = nullptr;
    wait_until([&] { return (d = open_desktop_display(desktop)) != nullptr; }, 15);
    if (!d) {
        desktop.why = "sway's Xwayland on " + display + " does not answer its user";
        desktop.display.clear();
        return false;
    }
    XCloseDisplay(d);
    return true;
}

Desktop desktop_of(DesktopKind kind) {
    Desktop desktop;
    desktop.kind = kind;
    if (kind == DesktopKind::Sway)
        desktop_user(&desktop.uid, &desktop.gid, &desktop.why);
    return desktop;
}

bool start_desktop(Desktop &desktop, const std::string &bus_address) {
    if (!desktop.why.empty())
        return false;
    std::vector<std::string> env;
    if (!bus_address.empty())
        env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address);
    if (desktop.kind == DesktopKind::Sway) {
        if (!start_sway(desktop, env)) {
            std::string why = desktop.why;
            stop_desktop(desktop);
            desktop.why = why;
            return false;
        }
        return true;
    }
    desktop.server = desktop.kind == DesktopKind::DummyTwoMonitors
                         ? start_two_monitors(&desktop.why)
                         : start_xorg_dummy();
    if (desktop.server.pid < 0) {
        if (desktop.why.empty())
            desktop.why = desktop.server.log;
        return false;
    }
    const std::string &display = desktop.server.display;
    ScratchDir config{"wmconf"};
    bool up = true;
    switch (desktop.kind) {
    case DesktopKind::DummyTwoMonitors:
    case DesktopKind::Openbox:
        desktop.wm = start_window_manager(display, {"openbox", "--sm-disable"}, env, false, &up);
        break;
    case DesktopKind::I3:
        // The bare tiling manager: no bar, and a configuration that needs no converting (else a
        // bar at the foot of the screen says so).
        write_file(config.path + "/i3", "# i3 config file (v4)\nfont pango:DejaVu Sans 8\n");
        desktop.wm =
            start_window_manager(display, {"i3", "-c", config.path + "/i3"}, env, false, &up);
        break;
    case DesktopKind::Xfwm4Compositor:
        desktop.wm = start_window_manager(display, {"xfwm4", "--compositor=on"}, env, true, &up);
        break;
    default:
        break;
    }
    desktop.display = display;
    if (!up) {
        desktop.why = "the window manager did not come up on " + display;
        return false;
    }
    return true;
}

void stop_desktop(Desktop &desktop) {
    if (desktop.kind == DesktopKind::Sway && desktop.wm > 0)
        kill(-desktop.wm, SIGTERM);
    stop_process(desktop.wm);
    // What sway forks to start Xwayland keeps sway's signals blocked (sway takes them through a
    // signalfd), and so does Xwayland: left alone they outlived sway now and then.
    if (desktop.kind == DesktopKind::Sway && desktop.wm > 0)
        kill(-desktop.wm, SIGKILL);
    desktop.wm = -1;
    stop_server(desktop.server);
    if (!desktop.runtime_dir.empty())
        remove_scratch_dir(desktop.runtime_dir);
    desktop.runtime_dir.clear();
    desktop.display.clear();
}

// --- A private session bus --------------------------------------------------------------------

SessionBus start_session_bus(const std::string &standin, const Desktop *desktop,
                             const std::vector<std::string> &service_args) {
    SessionBus bus;
    bus.dir = scratch_dir("bus");
    chmod(bus.dir.c_str(), 0700);
    // The session bus's own rules, listening in the folder rather than where the machine's
    // buses are.
    write_file(
        bus.dir + "/session.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:dir=" +
            bus.dir +
            "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <standard_session_servicedirs/>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n");
    bus.log = bus.dir + "/saver.log";
    write_file(bus.log, "");
    std::vector<std::string> as_user;
    if (desktop) {
        give_to_desktop_user(*desktop, bus.dir);
        as_user = desktop_user_command(*desktop);
    }
    ProcSpec daemon;
    daemon.argv = as_user;
    for (const std::string &arg :
         {std::string("dbus-daemon"), "--config-file=" + bus.dir + "/session.conf",
          std::string("--nofork"), std::string("--nopidfile"), std::string("--print-address=1")})
        daemon.argv.push_back(arg);
    daemon.out_path = bus.dir + "/address";
    daemon.err_path = bus.dir + "/daemon.log";
    daemon.new_group = true;
    daemon.die_with_parent = true;
    bus.daemon = spawn(daemon);
    std::string address;
    wait_until(
        [&] {
            address = read_file(daemon.out_path);
            return address.find('\n') != std::string::npos ||
                   waitpid(bus.daemon, nullptr, WNOHANG) == bus.daemon;
        },
        15);
    if (address.find('\n') == std::string::npos) {
        bus.why = "dbus-daemon did not start: " + read_file(daemon.err_path);
        return bus;
    }
    address.erase(address.find('\n'));
    if (!standin.empty()) {
        ProcSpec service;
        service.argv = as_user;
        service.argv.push_back(standin);
        service.argv.push_back(bus.log);
        service.argv.insert(service.argv.end(), service_args.begin(), service_args.end());
        service.env = {"DBUS_SESSION_BUS_ADDRESS=" + address};
        service.err_path = bus.dir + "/service.log";
        service.new_group = true;
        service.die_with_parent = true;
        bus.service = spawn(service);
        if (!wait_until([&] { return read_file(bus.log).find("ready\n") != std::string::npos; },
                        15)) {
            bus.why = "the stand-in screen saver did not start: " + read_file(service.err_path);
            return bus;
        }
    }
    bus.address = address;
    return bus;
}

void stop_session_bus(SessionBus &bus) {
    stop_process(bus.service);
    stop_process(bus.daemon);
    bus.service = bus.daemon = -1;
    if (!bus.dir.empty())
        remove_scratch_dir(bus.dir);
    bus.dir.clear();
    bus.address.clear();
}
