// SPDX-License-Identifier: MIT
#include "proc.h"
#include "status.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

// argv[0] as execve wants it: a path. Looked up here, before the fork, since the child of a test
// with threads (llvmpipe's, a paced reader) may only make async-signal-safe calls.
static std::string find_program(const std::string &name) {
    std::string found = find_in_path(name);
    return found.empty() ? name : found;
}

// The test's environment with the command's entries put over it.
static std::vector<std::string> child_environment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++)
        env.push_back(*e);
    for (const std::string &x : extra) {
        std::string name = x.substr(0, x.find('=') + 1);
        bool replaced = false;
        for (std::string &e : env) {
            if (e.compare(0, name.size(), name) == 0) {
                e = x;
                replaced = true;
            }
        }
        if (!replaced)
            env.push_back(x);
    }
    return env;
}

// In the child: puts `fd` (or the file at `path`, or /dev/null) on `target`.
static bool redirect(int target, int fd, const char *path, int flags) {
    if (fd < 0) {
        fd = open(path, flags | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
    }
    if (fd == target)
        return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

static void close_other_descriptors(const std::vector<int> &keep) {
    // close_range with CLOEXEC marks them all at once, so that the kept ones can be spared.
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) {
        for (int fd = 3; fd < 4096; fd++)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    for (int fd : keep)
        fcntl(fd, F_SETFD, 0);
}

// The load over the cores, 0 when unknown: the larger of the last minute's average and the
// threads runnable right now, since the average takes a minute to catch up with a load that has
// just started (a suite's first tests beside a stress-ng started with it saw 1 where it was 8).
static double load_per_core() {
    double load = 0;
    int runnable = 0;
    FILE *f = fopen("/proc/loadavg", "r");
    if (f) {
        if (fscanf(f, "%lf %*f %*f %d", &load, &runnable) < 1)
            load = 0;
        fclose(f);
    }
    // The reading thread is one of the runnable.
    load = std::max(load, runnable - 1.0);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    return cores > 0 ? load / (double)cores : 0;
}

double time_scale() {
    static const double own = [] {
        const char *s = getenv("PLOVIKA_TIME_SCALE");
        double v = s ? atof(s) : 0;
        if (v <= 0) {
#if defined(__SANITIZE_ADDRESS__)
            v = 3.0;
#else
            v = 1.0;
#endif
        }
        return v;
    }();
    // A sanitizer build on a loaded machine is slow twice over.
    return own * load_scale();
}

// Read at each call, so that a bound judged after a wait sees the load that the wait had.
double load_scale() {
    return std::max(1.0, load_per_core());
}

bool keep_pace_as_a_card() {
    struct sched_param card = {};
    card.sched_priority = sched_get_priority_min(SCHED_FIFO);
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &card) == 0;
}

pid_t spawn(const ProcSpec &cmd) {
    if (cmd.argv.empty())
        return -1;
    std::string program = find_program(cmd.argv[0]);
    std::vector<std::string> env = child_environment(cmd.env);
    std::vector<char *> argv, envp;
    for (const std::string &a : cmd.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const char *null = "/dev/null";
    const char *in = cmd.in_path.empty() ? null : cmd.in_path.c_str();
    const char *out = cmd.out_path.empty() ? null : cmd.out_path.c_str();
    const char *err = cmd.err_path.empty() ? null : cmd.err_path.c_str();
    bool err_is_out =
        cmd.err_fd < 0 && cmd.out_fd < 0 && !cmd.err_path.empty() && cmd.err_path == cmd.out_path;
    pid_t parent = getpid();
    fflush(nullptr);
    pid_t child = fork();
    if (child != 0) {
        if (child > 0 && cmd.new_group)
            setpgid(child, child);
        return child;
    }
    if (cmd.new_group)
        setpgid(0, 0);
    if (cmd.die_with_parent) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
    }
    if (!cmd.dir.empty() && chdir(cmd.dir.c_str()) != 0)
        _exit(126);
    const int wr = O_WRONLY | O_CREAT | O_TRUNC;
    if (!redirect(0, -1, in, O_RDONLY) || !redirect(1, cmd.out_fd, out, wr) ||
        !(err_is_out ? dup2(1, 2) == 2 : redirect(2, cmd.err_fd, err, wr)))
        _exit(126);
    close_other_descriptors(cmd.keep_fds);
    // The test runner may have signals ignored or blocked (SIGINT, SIGPIPE).
    for (int sig = 1; sig < NSIG; sig++)
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
}

int wait_exit(pid_t pid, double seconds) {
    auto end =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * time_scale());
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

static std::string read_fd(int fd) {
    std::string text;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    return text;
}

RunResult run(const ProcSpec &cmd, double seconds) {
    ProcSpec s = cmd;
    // Caught in unlinked files rather than pipes, so that a talkative command never waits on us.
    FILE *out = nullptr, *err = nullptr;
    if (s.out_fd < 0 && s.out_path.empty()) {
        out = tmpfile();
        s.out_fd = out ? fileno(out) : -1;
    }
    if (s.err_fd < 0 && s.err_path.empty()) {
        err = tmpfile();
        s.err_fd = err ? fileno(err) : -1;
    }
    RunResult r;
    pid_t child = spawn(s);
    if (child > 0)
        r.status = wait_exit(child, seconds);
    if (out) {
        r.out = read_fd(fileno(out));
        fclose(out);
    }
    if (err) {
        r.err = read_fd(fileno(err));
        fclose(err);
    }
    return r;
}

RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              double seconds) {
    ProcSpec cmd;
    cmd.argv = argv;
    cmd.env = env;
    return run(cmd, seconds);
}

bool exited_with(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool killed_by(int status, int sig) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

static const char kScratchPrefix[] = "/tmp/plovika-";

std::string scratch_dir(const std::string &what) {
    std::string tmpl = kScratchPrefix + what + "-XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
        perror("mkdtemp");
        abort();
    }
    return tmpl;
}

void remove_scratch_dir(const std::string &dir) {
    if (dir.rfind(kScratchPrefix, 0) != 0 || dir.find("/..") != std::string::npos)
        return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool write_file(const std::string &path, const std::string &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    return bool(f.flush());
}

Output output_of(const std::function<void()> &call) {
    std::string dir = scratch_dir("output");
    fflush(stdout);
    fflush(stderr);
    int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int saved_out = dup(1), saved_err = dup(2);
    dup2(out, 1);
    dup2(err, 2);
    call();
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    for (int fd : {out, err, saved_out, saved_err})
        close(fd);
    Output o{read_file(dir + "/out"), read_file(dir + "/err")};
    remove_scratch_dir(dir);
    return o;
}
