/*
 * Runs the program as a child process with no DISPLAY and collects how it ended and what it wrote.
 * Starting and finishing are separate steps, so a caller can act on the live process in between;
 * the Started record carries the pid and the two output paths from one to the other. Finishing
 * reaps the child and deletes its files, so it is done once per start.
 */
#include "run_plovika.h"

#include "demo.h"
#include "xserver.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

static int counter;

Started start_plovika(const std::vector<std::string> &args, const std::string &cwd,
                      const std::string &exe) {
    Started s;
    // The pid keeps concurrent test processes apart, the counter successive starts within one
    // process.
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    s.out_path = "/tmp/plovika-test-out-" + tag;
    s.err_path = "/tmp/plovika-test-err-" + tag;
    std::string program = exe.empty() ? PLOVIKA_BINARY : exe;
    pid_t child = fork();
    if (child == 0) {
        unsetenv("DISPLAY");
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        int out = open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        // Ignored signals and the blocked mask survive exec, so both are reset lest the parent's
        // settings reach the program.
        for (int sig = 1; sig < NSIG; sig++)
            signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char *> argv{const_cast<char *>("plovika")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // A relative program path is resolved here against cwd, since the chdir has already
        // happened.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    s.pid = child;
    return s;
}

Outcome finish_plovika(Started &s, double seconds) {
    Outcome r;
    int st = 0;
    bool ended = wait_until([&] { return waitpid(s.pid, &st, WNOHANG) == s.pid; }, seconds);
    if (!ended) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
    } else {
        // A normal exit gives its own code; death by signal 11 gives 128 + 11 = 139.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    r.out = read_file(s.out_path);
    r.err = read_file(s.err_path);
    unlink(s.out_path.c_str());
    unlink(s.err_path.c_str());
    return r;
}

Outcome run_plovika(const std::vector<std::string> &args, const std::string &cwd, double seconds,
                    const std::string &exe) {
    Started s = start_plovika(args, cwd, exe);
    return finish_plovika(s, seconds);
}

std::string temp_dir() {
    char tmpl[] = "/tmp/plovika-capture-XXXXXX";
    return mkdtemp(tmpl);
}

void remove_tree(const std::string &dir) {
    // Refuses an empty path, "/" and "/tmp/", which is exactly 5 characters.
    if (dir.size() > 5)
        output_of({"rm", "-rf", dir});
}

std::string output_of(const std::vector<std::string> &argv, int *status) {
    int fds[2];
    if (pipe(fds) != 0)
        return "";
    pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent holds this write end, the read loop below never sees end of file.
    close(fds[1]);
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    int st = 0;
    // Reaped only after draining, because a child filling the pipe would block and never exit.
    waitpid(child, &st, 0);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}
