// SPDX-License-Identifier: MIT
// The figures taken from outside the program, each against a reference measured in the same run,
// the two in turn (A B A B ...):
//
//     bench_run startup|switches|pacing|music|capture [--runs N] [--switches N]
//               [--binary PATH [--label TEXT]]
//
// The program under measurement runs with the swap log preloaded (bench/swap_log.c), which says
// when each frame was handed to the X server. Each subcommand prints rows of the benchmark's
// table: figure, this program, reference, ratio (medians, with min–max over the runs).
#include "sound.h"
#include "bench_x.h"
#include "vorbis.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef PLOVIKA_BINARY
#define PLOVIKA_BINARY "plovika"
#endif
#ifndef BENCH_BARE_WINDOW
#define BENCH_BARE_WINDOW "bench_bare_window"
#endif
#ifndef BENCH_SWAP_LOG
#define BENCH_SWAP_LOG "bench_swap_log.so"
#endif
#ifndef PLOVIKA_DEMO_DIR
#define PLOVIKA_DEMO_DIR "demo"
#endif

static void sleep_ms(double ms) {
    struct timespec ts = {(time_t)(ms / 1000), (long)(((long long)(ms * 1e6)) % 1000000000LL)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static std::string figure(const std::vector<double> &v, const char *fmt, const char *unit = "") {
    if (v.empty())
        return "–";
    char a[32], b[32], c[32], out[160];
    snprintf(a, sizeof a, fmt, median(v));
    snprintf(b, sizeof b, fmt, *std::min_element(v.begin(), v.end()));
    snprintf(c, sizeof c, fmt, *std::max_element(v.begin(), v.end()));
    snprintf(out, sizeof out, "%s%s (%s–%s)", a, unit, b, c);
    return out;
}

static std::vector<double> ratios(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (b[i] > 0)
            r.push_back(a[i] / b[i]);
    return r;
}

// ---- Running a program under the swap log.

struct Run {
    pid_t pgid = -1;
    std::string log;
};

struct Event {
    std::string name;
    int pid;
    long long ns;
};

static std::string scratch_dir;
// The program under measurement: the build's own, or another build's named by --binary.
static const char *demo_binary = PLOVIKA_BINARY;
// Put before every row's name (--label), for another build's rows.
static std::string row_label;

// Starts `argv` in the demo directory, in a process group of its own (the demo signals its whole
// group when it ends), with the swap log preloaded. The child notes the moment of its exec first.
static Run start(const std::vector<std::string> &argv, int index) {
    Run run;
    run.log = scratch_dir + "/swaps-" + std::to_string(index);
    unlink(run.log.c_str());
    std::string out = scratch_dir + "/output-" + std::to_string(index);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (chdir(PLOVIKA_DEMO_DIR) != 0)
            _exit(127);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("LD_PRELOAD", BENCH_SWAP_LOG, 1);
        setenv("PLOVIKA_SWAP_LOG", run.log.c_str(), 1);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        int logfd = open(run.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        char line[64];
        int n = snprintf(line, sizeof line, "exec %d %lld\n", (int)getpid(), monotonic_ns());
        if (write(logfd, line, n) != n)
            _exit(127);
        close(logfd);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(child, child);
    run.pgid = child;
    return run;
}

static std::vector<Event> events(const Run &run) {
    std::vector<Event> out;
    FILE *f = fopen(run.log.c_str(), "r");
    if (!f)
        return out;
    char name[32];
    int pid;
    long long ns;
    while (fscanf(f, "%31s %d %lld", name, &pid, &ns) == 3)
        out.push_back({name, pid, ns});
    fclose(f);
    return out;
}

static std::vector<long long> swaps(const std::vector<Event> &ev) {
    std::vector<long long> out;
    for (const Event &e : ev)
        if (e.name == "swap")
            out.push_back(e.ns);
    return out;
}

// Ends the group as a user's kill would (the demo closes its window first) and reaps all of it:
// we are the subreaper, so the render process comes back to us once its parent has gone.
static void stop(Run &run) {
    if (run.pgid <= 0)
        return;
    kill(-run.pgid, SIGTERM);
    long long end = monotonic_ns() + 5000000000LL;
    for (;;) {
        pid_t p = waitpid(-run.pgid, nullptr, WNOHANG);
        if (p < 0 && errno == ECHILD)
            break;
        if (p == 0 && monotonic_ns() > end) {
            kill(-run.pgid, SIGKILL);
            end = monotonic_ns() + 5000000000LL;
        }
        if (p == 0)
            sleep_ms(5);
    }
    run.pgid = -1;
}

// Waits until the log holds `count` swaps; false after `seconds`.
static bool wait_swaps(const Run &run, size_t count, double seconds) {
    long long end = monotonic_ns() + (long long)(seconds * 1e9);
    while (monotonic_ns() < end) {
        if (swaps(events(run)).size() >= count)
            return true;
        sleep_ms(1);
    }
    return false;
}

static int render_pid(const Run &run) {
    for (const Event &e : events(run))
        if (e.name == "swap")
            return e.pid;
    return -1;
}

// KiB resident in all, and of it anonymous memory and pages of files (the libraries' code).
static Resident resident(int pid) {
    return read_resident("/proc/" + std::to_string(pid) + "/status");
}

// User plus system CPU seconds of a running process.
static double cpu_seconds(int pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // Fields after the command name, which is in parentheses and may hold spaces.
    char *p = strrchr(buf, ')');
    if (!p)
        return -1;
    unsigned long utime = 0, stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (double)(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Where a stretch of a run goes: the time from `from` to the return of each logged call up to
// and including the first swap after `after_ns`, call by call, gathered over several stretches.
struct Phases {
    std::map<std::string, std::vector<double>> ms;
    std::vector<std::string> order;

    void add(const std::vector<Event> &ev, long long from, long long after_ns) {
        long long last = from;
        std::map<std::string, int> seen;
        for (const Event &e : ev) {
            if (e.name == "exec" || e.ns <= from)
                continue;
            if (e.name == "swap" && e.ns < after_ns)
                continue;
            std::string name = e.name;
            if (seen[name]++)
                name += " " + std::to_string(seen[e.name]);
            if (!ms.count(name))
                order.push_back(name);
            ms[name].push_back((e.ns - last) / 1e6);
            last = e.ns;
            if (e.name == "swap")
                break;
        }
    }

    void print(const char *what) const {
        std::string detail;
        for (const std::string &name : order) {
            char part[96];
            snprintf(part, sizeof part, "%s%s +%.1f", detail.empty() ? "" : ", ", name.c_str(),
                     median(ms.at(name)));
            detail += part;
        }
        fprintf(stderr, "%s, median ms from the previous step to the return of each call: %s\n",
                what, detail.c_str());
    }
};

static void row(const char *name, const std::string &ours, const std::string &ref,
                const std::string &ratio, const char *goal) {
    printf("| %s%s | %s | %s | %s | %s |\n", row_label.c_str(), name, ours.c_str(), ref.c_str(),
           ratio.c_str(), goal);
}

// ---- start-up: exec to the return of the first buffer swap.

// Waits out the teardown of the run before: the X server frees its window and context after the
// process has gone, and the exit's pages go back. A connection of bench_run's own, opened once
// before the first run, sees the server through its queue; the pause covers the rest.
static void settle(Display *display) {
    if (display)
        XSync(display, False);
    sleep_ms(300);
}

static void startup(int runs) {
    std::vector<double> demo, bare;
    Phases phases, bare_phases;
    int index = 0;
    Display *display = XOpenDisplay(nullptr);
    for (int r = 0; r < runs + 1; r++) {
        // Each in its own process, in the order A B B A A B ..., so that each comes after the
        // other's teardown as often as after its own, and both start on a settled server.
        for (int turn = 0; turn < 2; turn++) {
            int which = r % 2 == 0 ? turn : 1 - turn;
            settle(display);
            Run run = which == 0 ? start({demo_binary, "--mute"}, index++)
                                 : start({BENCH_BARE_WINDOW}, index++);
            bool ok = wait_swaps(run, 1, 20);
            // The bare window ends by itself after its swap; the demo is stopped.
            sleep_ms(50);
            stop(run);
            std::vector<Event> ev = events(run);
            if (!ok || ev.empty() || ev[0].name != "exec") {
                fprintf(stderr, "bench_run: no first frame from run %d\n", index - 1);
                continue;
            }
            long long exec_ns = ev[0].ns, first = 0;
            for (const Event &e : ev)
                if (e.name == "swap" && !first)
                    first = e.ns;
            // The first pair only warms the caches.
            if (r == 0)
                continue;
            (which == 0 ? demo : bare).push_back((first - exec_ns) / 1e6);
            (which == 0 ? phases : bare_phases).add(ev, exec_ns, 0);
        }
    }
    if (display)
        XCloseDisplay(display);
    row("start-up: exec to the first frame's swap, ms", figure(demo, "%.1f"),
        figure(bare, "%.1f") + " (bare GLX window)", figure(ratios(demo, bare), "%.2f"), "≤ 1.25");
    phases.print((row_label + "start-up of the demo, from exec").c_str());
    bare_phases.print((row_label + "start-up of the bare window, from exec").c_str());
}

// ---- switches: F12 through XTEST, frames stalled, and memory against a run without switches.

static void send_f12(Display *d) {
    // The pointer at the window's corner, where a windowed window under no window manager gets
    // the keyboard focus.
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 10, 10);
    KeyCode code = XKeysymToKeycode(d, XK_F12);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
}

static void switches(int runs, int count) {
    Display *d = XOpenDisplay(nullptr);
    if (!d) {
        fprintf(stderr, "bench_run: no display\n");
        return;
    }
    std::vector<double> stalls, frame_gaps, with_kib, without_kib, with_anon, without_anon,
        with_file, without_file;
    Phases phases;
    int index = 100;
    int missed = 0;
    for (int r = 0; r < runs; r++) {
        for (int which = 0; which < 2; which++) {
            Run run = start({demo_binary, "--mute", "--unlimited"}, index++);
            if (!wait_swaps(run, 1, 20)) {
                fprintf(stderr, "bench_run: the demo showed no frame\n");
                stop(run);
                continue;
            }
            sleep_ms(1500);
            std::vector<long long> keys;
            for (int i = 0; i < count; i++) {
                if (which == 0) {
                    send_f12(d);
                    keys.push_back(monotonic_ns());
                }
                sleep_ms(700);
            }
            sleep_ms(1000);
            int pid = render_pid(run);
            Resident kib = resident(pid);
            std::vector<Event> ev = events(run);
            std::vector<long long> sw = swaps(ev);
            stop(run);
            for (long long k : keys) {
                // From the key to the first frame of the new window.
                long long current = 0;
                for (const Event &e : ev)
                    if (e.name == "make-current" && e.ns > k && !current)
                        current = e.ns;
                if (current)
                    phases.add(ev, k, current);
            }
            (which == 0 ? with_kib : without_kib).push_back(kib.total / 1024.0);
            (which == 0 ? with_anon : without_anon).push_back(kib.anon / 1024.0);
            (which == 0 ? with_file : without_file).push_back(kib.file / 1024.0);
            for (long long k : keys) {
                // The longest gap between two frames shown from just before the key to 600 ms
                // after it.
                long long worst = 0;
                for (size_t i = 1; i < sw.size(); i++)
                    if (sw[i] > k - 50000000LL && sw[i - 1] < k + 600000000LL)
                        worst = std::max(worst, sw[i] - sw[i - 1]);
                if (worst < 10000000LL)
                    missed++;
                stalls.push_back(worst / 1e6);
            }
            if (which == 1) {
                std::vector<double> gaps;
                for (size_t i = 1; i < sw.size(); i++)
                    gaps.push_back((sw[i] - sw[i - 1]) / 1e6);
                frame_gaps.push_back(median(gaps));
            }
        }
    }
    XCloseDisplay(d);
    phases.print((row_label + "one switch, from the key's arrival").c_str());
    if (missed)
        fprintf(stderr, "bench_run: %d F12 presses showed no stall: were they delivered?\n",
                missed);
    row("one F12 switch: longest gap between frames shown, ms (--unlimited)",
        figure(stalls, "%.1f"), figure(frame_gaps, "%.2f") + " (frame gap, no switch)",
        figure(ratios(stalls, frame_gaps), "%.0f"), "≤ 30 ms");
    auto difference = [](const std::vector<double> &a, const std::vector<double> &b) {
        std::vector<double> d;
        for (size_t i = 0; i < a.size() && i < b.size(); i++)
            d.push_back(a[i] - b[i]);
        return d;
    };
    std::vector<double> growth = difference(with_kib, without_kib);
    fprintf(stderr,
            "%sresident memory after %d switches against none, MiB: anonymous %s, pages of "
            "files (libraries' code) %s\n",
            row_label.c_str(), count, figure(difference(with_anon, without_anon), "%+.1f").c_str(),
            figure(difference(with_file, without_file), "%+.1f").c_str());
    char name[96];
    snprintf(name, sizeof name, "render process resident memory after %d switches, MiB", count);
    row(name, figure(with_kib, "%.1f"), figure(without_kib, "%.1f") + " (no switches)",
        figure(growth, "%+.1f", " MiB"), "≤ +1 MiB");
}

// ---- pacing: the render process's CPU and frame rate, paced and --unlimited.

static void pacing(int runs) {
    std::vector<double> cpu[2], fps[2];
    int index = 200;
    for (int r = 0; r < runs; r++) {
        for (int which = 0; which < 2; which++) {
            Run run = which == 0 ? start({demo_binary, "--mute"}, index++)
                                 : start({demo_binary, "--mute", "--unlimited"}, index++);
            if (!wait_swaps(run, 1, 20)) {
                stop(run);
                continue;
            }
            sleep_ms(1000);
            int pid = render_pid(run);
            long long t0 = monotonic_ns();
            double c0 = cpu_seconds(pid);
            sleep_ms(4000);
            long long t1 = monotonic_ns();
            double c1 = cpu_seconds(pid);
            std::vector<long long> sw = swaps(events(run));
            stop(run);
            int frames = 0;
            for (long long s : sw)
                frames += s > t0 && s <= t1;
            double seconds = (t1 - t0) / 1e9;
            cpu[which].push_back(100 * (c1 - c0) / seconds);
            fps[which].push_back(frames / seconds);
        }
    }
    row("render process CPU, % of one core (paced / --unlimited)", figure(cpu[0], "%.0f", " %"),
        figure(cpu[1], "%.0f", " %") + " (--unlimited)", figure(ratios(cpu[0], cpu[1]), "%.2f"),
        "paced: well under --unlimited");
    row("frames per second (paced / --unlimited)", figure(fps[0], "%.0f"),
        figure(fps[1], "%.0f") + " (--unlimited)", figure(ratios(fps[0], fps[1]), "%.3f"),
        "paced: the refresh or 60");
}

// ---- music: the music process's CPU for the whole tune against oggdec -R of the same file.

static double child_cpu(pid_t child) {
    int status;
    struct rusage ru;
    if (wait4(child, &status, 0, &ru) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

static void music(int runs) {
    std::string tune = std::string(PLOVIKA_DEMO_DIR) + "/yo.ogg";
    std::vector<double> ours, ref;
    for (int r = 0; r < runs + 1; r++) {
        // The player itself, on the silent device, which takes everything at once: what is left
        // is the decoding and the writing.
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            music_path = tune.c_str();
            sound_select("null");
            _exit(t_play_music());
        }
        double a = child_cpu(child);
        child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("oggdec", "oggdec", "-Q", "-R", "-o", "/dev/null", tune.c_str(),
                   (char *)nullptr);
            _exit(127);
        }
        double b = child_cpu(child);
        if (r == 0 || a < 0 || b < 0)
            continue;
        ours.push_back(a);
        ref.push_back(b);
    }
    row("music process CPU for the whole tune, s", figure(ours, "%.3f"),
        figure(ref, "%.3f") + " (oggdec -R)", figure(ratios(ours, ref), "%.2f"), "≈ 1");
}

// ---- capture: the offline renderer's speed against real time.

// Runs `argv` without a display in the demo directory, in a process group of its own, to its end;
// its wall-clock seconds, or -1 if it failed or was still running after `timeout` seconds.
// Whatever is left of the group is ended either way.
static double wall_seconds(const std::vector<std::string> &argv, double timeout) {
    std::string out = scratch_dir + "/capture-output";
    long long t0 = monotonic_ns();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The capture needs no display; a build without it then fails at once instead of
        // playing the demo.
        unsetenv("DISPLAY");
        if (chdir(PLOVIKA_DEMO_DIR) != 0)
            _exit(127);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(child, child);
    int status = 0;
    double seconds = -1;
    for (;;) {
        pid_t p = waitpid(child, &status, WNOHANG);
        if (p == child) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                seconds = (monotonic_ns() - t0) / 1e9;
            break;
        }
        if (p < 0 || monotonic_ns() - t0 > (long long)(timeout * 1e9))
            break;
        sleep_ms(10);
    }
    Run group;
    group.pgid = child;
    stop(group);
    return seconds;
}

static bool has_entries(const std::string &dir) {
    std::string command = "test -n \"$(ls -A '" + dir + "' 2>/dev/null)\"";
    return system(command.c_str()) == 0;
}

static void capture(int runs) {
    const double span = 70; // the capture's default span, 0 to 70 s
    std::string probe = scratch_dir + "/probe";
    if (wall_seconds({demo_binary, "--capture", probe, "--to", "0.2"}, 30) < 0 ||
        !has_entries(probe)) {
        row("capture of the whole demo (--capture)", "not in this build", "–", "–",
            "faster than real time");
        return;
    }
    const char *kinds[] = {"out.mp4", "frames"};
    for (const char *kind : kinds) {
        std::vector<double> wall, speed;
        for (int r = 0; r < runs; r++) {
            std::string out = scratch_dir + "/" + kind;
            std::string clean = "rm -rf '" + out + "'";
            if (system(clean.c_str()) != 0)
                break;
            double s = wall_seconds({demo_binary, "--capture", out}, 900);
            if (s <= 0)
                continue;
            wall.push_back(s);
            speed.push_back(span / s);
        }
        std::string name = std::string("capture of the whole demo (70 s, 60 fps, 640x480) to ") +
                           (kind[0] == 'o' ? "out.mp4" : "a PNG folder") + ", s";
        row(name.c_str(), figure(wall, "%.1f"), "70 (real time)",
            figure(speed, "%.2f", "× real time"), "faster than real time");
    }
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr,
                "usage: %s startup|switches|pacing|music|capture [--runs N] [--switches N] "
                "[--binary PATH [--label TEXT]]\n",
                argv[0]);
        return 2;
    }
    std::string what = argv[1];
    int runs = 0, count = 20;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--runs"))
            runs = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--switches"))
            count = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--binary"))
            demo_binary = argv[i + 1];
        else if (!strcmp(argv[i], "--label"))
            row_label = std::string(argv[i + 1]) + ": ";
    }
    char tmpl[] = "/tmp/plovika-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    scratch_dir = tmpl;
    // The render process outlives its parent, the music process: it must come back to us.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
    int status = 0;
    if (what == "startup")
        startup(runs ? runs : 21);
    else if (what == "switches")
        switches(runs ? runs : 2, count);
    else if (what == "pacing")
        pacing(runs ? runs : 3);
    else if (what == "music")
        music(runs ? runs : 5);
    else if (what == "capture")
        capture(runs ? runs : 2);
    else
        status = 2;
    std::string cleanup = "rm -rf '" + scratch_dir + "'";
    if (system(cleanup.c_str()) != 0)
        status = 1;
    return status;
}
