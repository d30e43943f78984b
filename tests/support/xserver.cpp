#include "xserver.h"

#include <X11/Xlib.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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

// Starts a server with -displayfd so that it picks a free display number itself: tests run in
// parallel and must never race for a number.
static XServer start_server(std::vector<std::string> args, const std::string &logname) {
    XServer s;
    int fds[2];
    if (pipe(fds) != 0) {
        s.log = "pipe failed";
        return s;
    }
    char tmpl[] = "/tmp/plovika-xlog-XXXXXX";
    int logfd = mkstemp(tmpl);
    s.log = tmpl;
    args.push_back("-displayfd");
    args.push_back(std::to_string(fds[1]));
    if (logname == "xorg") {
        args.push_back("-logfile");
        args.push_back(s.log + ".xorg");
    }
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        setpgid(0, 0);
        dup2(logfd, 1);
        dup2(logfd, 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    close(logfd);
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    for (;;) {
        int r = poll(&p, 1, 15000);
        if (r <= 0)
            break;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        return s;
    }
    s.pid = child;
    s.display = ":" + number;
    XSetIOErrorHandler(quiet_io_error);
    if (!wait_until([&] { return display_answers(s.display); }, 10)) {
        stop_server(s);
        s.pid = -1;
    }
    return s;
}

XServer start_xvfb(int width, int height) {
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    return start_server({"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, "xvfb");
}

XServer start_xorg_dummy() {
    if (geteuid() != 0) {
        XServer s;
        s.log = "Xorg with the dummy driver needs root";
        return s;
    }
    std::string conf = PLOVIKA_SOURCE_DIR "/tests/xorg/dummy.conf";
    return start_server(
        {"Xorg", "-config", conf, "-noreset", "-nolisten", "tcp", "-novtswitch", "-keeptty"},
        "xorg");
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
    stop_process(server.pid);
    server.pid = -1;
    if (!server.log.empty()) {
        unlink(server.log.c_str());
        unlink((server.log + ".xorg").c_str());
        unlink((server.log + ".xorg.old").c_str());
    }
}

pid_t start_openbox(const std::string &display) {
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        setenv("DISPLAY", display.c_str(), 1);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("openbox", "openbox", "--sm-disable", (char *)nullptr);
        _exit(127);
    }
    // openbox is up once it owns the window manager selection of screen 0.
    Display *d = XOpenDisplay(display.c_str());
    if (d) {
        Atom wm_s0 = XInternAtom(d, "WM_S0", False);
        wait_until([&] { return XGetSelectionOwner(d, wm_s0) != None; }, 10);
        XCloseDisplay(d);
    }
    return child;
}
