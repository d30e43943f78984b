#include "xserver.h"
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
#include <sys/stat.h>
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
// reaped.
static const int kFirstDisplay = 100, kDisplays = 800;

static int claim_display(int *lock_fd) {
    static int next = kFirstDisplay + getpid() % kDisplays;
    mkdir("/tmp/plovika-displays", 0777);
    chmod("/tmp/plovika-displays", 01777);
    for (int tries = 0; tries < kDisplays; tries++) {
        int n = kFirstDisplay + (next - kFirstDisplay + tries) % kDisplays;
        std::string own = "/tmp/plovika-displays/" + std::to_string(n);
        int fd = open(own.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0)
            continue;
        struct stat st;
        std::string x_lock = "/tmp/.X" + std::to_string(n) + "-lock";
        std::string x_socket = "/tmp/.X11-unix/X" + std::to_string(n);
        // A server that is not ours may hold the number too.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || stat(x_lock.c_str(), &st) == 0 ||
            stat(x_socket.c_str(), &st) == 0) {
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
            s.log = "no free display number";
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

XServer start_xorg_dummy(const std::vector<std::string> &extra) {
    if (geteuid() != 0) {
        XServer s;
        s.log = "Xorg with the dummy driver needs root";
        return s;
    }
    std::string conf = PLOVIKA_SOURCE_DIR "/tests/xorg/dummy.conf";
    std::vector<std::string> args = {"Xorg",      "-config", conf,          "-noreset",
                                     "-nolisten", "tcp",     "-novtswitch", "-keeptty"};
    args.insert(args.end(), extra.begin(), extra.end());
    return start_server(args, "xorg");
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

pid_t start_openbox(const std::string &display) {
    ProcSpec cmd;
    cmd.argv = {"openbox", "--sm-disable"};
    cmd.env = {"DISPLAY=" + display};
    cmd.new_group = true;
    cmd.die_with_parent = true;
    pid_t child = spawn(cmd);
    // openbox owns the window manager selection of screen 0 before it redirects the root's map
    // requests, and a window mapped in between is never managed: it is up once someone selects
    // SubstructureRedirect on the root (only a window manager can) and it has named itself there.
    Display *d = XOpenDisplay(display.c_str());
    if (d) {
        Atom wm_s0 = XInternAtom(d, "WM_S0", False);
        Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        wait_until(
            [&] {
                XWindowAttributes wa;
                if (XGetSelectionOwner(d, wm_s0) == None ||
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
        XCloseDisplay(d);
    }
    return child;
}
