// SPDX-License-Identifier: MIT
// A capture in pieces: owns the cut of the span, the piece processes (their start, their reports
// in shared memory, their stop and their end) and the encoder's arguments for pieces and join.
#include "capture_pieces.h"

#include "fd_io.h"
#include "message.h"
#include "util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <set>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// A piece draws at least this many pixels: below it, its process's own start-up (the driver, the
// pictures, the first shaders: 0.15-0.3 s) and the join would cost more than the cores gain.
static const double least_piece_pixels = 250e6;
// What the pieces together may hold: a piece holds about 150 bytes a pixel of its frame size (at
// 3840x2160 on 5 cores, 1.2 GiB: its frames in flight, its pipe and x264's frames and lookahead).
static const double pieces_memory = 3.6 * 1024 * 1024 * 1024;
static const double piece_bytes_per_pixel = 150;

std::vector<Piece> plan_pieces(long first, long end, int gop, int cores, int width, int height,
                               int per_pipeline, int *pipelines) {
    gop = std::max(1, gop);
    long gops = (end - first + gop - 1) / gop;
    long pixels = std::max(1L, long(width) * height);
    long least_gops = std::max(2L, (long)(least_piece_pixels / pixels / gop) + 1);
    // One encoder at these settings keeps about four cores busy, and the drawing's threads
    // meet at every frame's end: a piece for each four cores keeps them all busy. Below 12
    // cores one pipeline was as fast or faster: on 8, two pipelines of four took 1.11-1.33x its
    // time at 4K in three runs of the benchmark, and lost at 1080p in two of the three.
    long count = cores < 12 ? 1 : cores / 4;
    count = std::min(count, gops / least_gops);
    count = std::min(count, (long)(pieces_memory / (piece_bytes_per_pixel * pixels)));
    if (const char *asked = getenv("PLOVIKA_CAPTURE_PIECES"))
        if (atol(asked) >= 1)
            count = std::min(atol(asked), gops);
    count = std::max(1L, count);
    *pipelines = (int)count;
    // Parts of the demo cost more than others to draw and to encode: with a few pieces for each
    // pipeline, taken in turn, no pipeline waits long for the last.
    long side = count;
    if (count > 1)
        count *= std::max(1L, std::min<long>(per_pipeline, gops / least_gops / count));
    std::vector<Piece> pieces;
    for (long i = 0; i < count; i++) {
        Piece p;
        p.first = first + gops * i / count * gop;
        p.end = std::min(end, first + gops * (i + 1) / count * gop);
        p.cores = std::max(1, int(cores / side + (i % side < cores % side)));
        pieces.push_back(p);
    }
    return pieces;
}

// What each piece's process tells the capture, in memory shared with it.
struct PieceReport {
    std::atomic<long> drawn;
};

// The module's own state, in one record: the pieces of one capture and their processes.
struct PiecesState {
    std::vector<Piece> pieces;
    int (*body)(int index);
    int pipelines;
    size_t started; // the pieces before it have been started
    std::vector<pid_t> pids;
    PieceReport *reports = nullptr;
    int own = -1; // in a piece's process, its index
    // The pieces' standard error, read here: the same failure in every piece is said once.
    int said = -1, said_by_pieces = -1;
    std::string pending;
    std::set<std::string> lines;
};
static PiecesState run;

// Passes on what the pieces said, each line once; with `all`, what is left too.
static void pass_on_lines(bool all) {
    char chunk[4096];
    ssize_t n;
    while (run.said >= 0 && (n = read(run.said, chunk, sizeof chunk)) > 0)
        run.pending.append(chunk, (size_t)n);
    size_t nl;
    while ((nl = run.pending.find('\n')) != std::string::npos || (all && !run.pending.empty())) {
        std::string line = run.pending.substr(0, nl == std::string::npos ? nl : nl + 1);
        run.pending.erase(0, line.size());
        if (run.lines.insert(line).second && !write_fully(2, line.data(), line.size()))
            break;
    }
}

void piece_drew(long drawn, long) {
    if (run.own >= 0)
        run.reports[run.own].drawn = drawn;
}

static void end_pieces(int sig) {
    for (pid_t pid : run.pids)
        if (pid > 0)
            kill(pid, sig);
}

// Forks the next piece. A piece dies with the capture and is in a process group of its own, so
// that a Ctrl+C at the terminal reaches the capture alone, which stops every piece.
static bool fork_piece() {
    size_t i = run.started;
    pid_t parent = getpid();
    // What is buffered would otherwise be written again by the piece.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(1);
        setpgid(0, 0);
        dup2(run.said_by_pieces, 2);
        close(run.said);
        close(run.said_by_pieces);
        run.own = (int)i;
        int status = run.body((int)i);
        fflush(stderr);
        _exit(status);
    }
    if (pid < 0) {
        say_plovika("cannot start a piece of the capture: %s", strerror(errno));
        return false;
    }
    run.pids[i] = pid;
    run.started++;
    return true;
}

static size_t running() {
    return (size_t)std::count_if(run.pids.begin(), run.pids.end(), [](pid_t p) { return p > 0; });
}

bool start_pieces(const std::vector<Piece> &pieces, int pipelines, int (*body)(int index)) {
    run.pieces = pieces;
    run.body = body;
    run.pipelines = std::max(1, pipelines);
    run.started = 0;
    run.pids.assign(pieces.size(), -1);
    size_t bytes = sizeof(PieceReport) * pieces.size();
    void *shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        say_plovika("cannot share memory with the capture's pieces: %s", strerror(errno));
        return false;
    }
    run.reports = (PieceReport *)shared;
    for (size_t i = 0; i < pieces.size(); i++)
        new (&run.reports[i]) PieceReport{{0}};
    int said[2];
    if (pipe2(said, O_CLOEXEC) != 0) {
        say_plovika("cannot make a pipe to the capture's pieces: %s", strerror(errno));
        munmap(run.reports, bytes);
        return false;
    }
    run.said = said[0];
    run.said_by_pieces = said[1];
    run.pending.clear();
    run.lines.clear();
    fcntl(run.said, F_SETFL, fcntl(run.said, F_GETFL) | O_NONBLOCK);
    while (running() < (size_t)run.pipelines && run.started < pieces.size())
        if (!fork_piece()) {
            end_pieces(SIGKILL);
            for (pid_t p : run.pids)
                if (p > 0)
                    waitpid(p, nullptr, 0);
            run.pids.clear();
            for (int fd : said)
                close(fd);
            run.said = -1;
            munmap(run.reports, bytes);
            return false;
        }
    return true;
}

// Takes the status of every piece that has ended; false when one failed. A piece killed by a
// signal says so, unless the capture sent it.
static bool reap_pieces(bool stop_sent) {
    bool whole = true;
    for (size_t i = 0; i < run.pids.size(); i++) {
        int status;
        if (run.pids[i] <= 0 || waitpid(run.pids[i], &status, WNOHANG) != run.pids[i])
            continue;
        run.pids[i] = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            continue;
        if (WIFSIGNALED(status) && !stop_sent)
            say_plovika("the capture's piece of frames %ld to %ld was killed (%s)",
                        run.pieces[i].first, run.pieces[i].end - 1, strsignal(WTERMSIG(status)));
        whole = false;
    }
    return whole;
}

static long frames_drawn() {
    long drawn = 0;
    for (size_t i = 0; i < run.pieces.size(); i++)
        drawn += run.reports[i].drawn;
    return drawn;
}

// Every piece has ended: what they said last is passed on, and their pipe and reports go.
static void close_pieces() {
    pass_on_lines(true);
    close(run.said);
    close(run.said_by_pieces);
    run.said = run.said_by_pieces = -1;
    munmap(run.reports, sizeof(PieceReport) * run.pieces.size());
    run.reports = nullptr;
    run.pids.clear();
}

bool wait_pieces(bool (*stopping)(), void (*progress)(long, long)) {
    long total = 0;
    for (const Piece &p : run.pieces)
        total += p.end - p.first;
    bool whole = run.started > 0;
    bool stop_sent = false;
    for (;;) {
        if (!reap_pieces(stop_sent))
            whole = false;
        // The next piece as one ends, until all have been started.
        while (whole && !stop_sent && !stopping() && running() < (size_t)run.pipelines &&
               run.started < run.pieces.size())
            whole = fork_piece();
        bool more = whole && !stop_sent && !stopping() && run.started < run.pieces.size();
        if (running() == 0 && !more)
            break;
        // What the pieces made is of no use once one has failed or a stop has come: they are
        // killed, which is at once, and their encoders die with them. The capture removes what
        // they leave.
        if ((!whole || stopping()) && !stop_sent) {
            end_pieces(SIGKILL);
            stop_sent = true;
        }
        if (progress)
            progress(std::min(frames_drawn(), total - 1), total);
        pass_on_lines(false);
        usleep(20 * 1000);
    }
    whole = whole && run.started == run.pieces.size();
    close_pieces();
    if (whole && progress)
        progress(total, total);
    return whole && !stopping();
}

// ---- The encoder's arguments. encoder_arguments gives, in this order: the frames' input (from
// "-f rawvideo" to "-i pipe:3"), the sound's (up to "-i pipe:4"), the maps, the threads and
// colour tags, the video's settings (from "-c:v"), the sound's and the container's (from "-c:a"),
// and last the file.

static size_t find(const std::vector<std::string> &a, const std::string &word, size_t from = 0) {
    for (size_t i = from; i < a.size(); i++)
        if (a[i] == word)
            return i;
    return a.size();
}

// The input ending in "-i NAME": from the "-f" that starts it.
static void replace_input(std::vector<std::string> &a, const std::string &name,
                          const std::vector<std::string> &with) {
    size_t at = find(a, name);
    if (at == a.size())
        return;
    size_t start = at;
    while (start > 0 && a[start] != "-f")
        start--;
    a.erase(a.begin() + (long)start, a.begin() + (long)at + 1);
    a.insert(a.begin() + (long)start, with.begin(), with.end());
}

std::vector<std::string> piece_arguments(std::vector<std::string> a, const std::string &part) {
    replace_input(a, "pipe:4", {});
    size_t map = find(a, "1:a");
    if (map < a.size())
        a.erase(a.begin() + (long)map - 1, a.begin() + (long)map + 1);
    // The sound's filter (the priming's trim) belongs to the join, which encodes the sound.
    size_t filter = find(a, "-af");
    if (filter + 1 < a.size())
        a.erase(a.begin() + (long)filter, a.begin() + (long)filter + 2);
    size_t audio = find(a, "-c:a");
    a.erase(a.begin() + (long)std::min(audio, a.size() - 1), a.end());
    a.insert(a.end(), {"-an", "-f", "nut", part});
    return a;
}

std::vector<std::string> join_arguments(std::vector<std::string> a, const std::string &list,
                                        int timescale) {
    replace_input(a, "pipe:3", {"-f", "concat", "-safe", "0", "-i", list});
    size_t video = find(a, "-c:v"), audio = find(a, "-c:a");
    if (video < audio && audio < a.size()) {
        a.erase(a.begin() + (long)video, a.begin() + (long)audio);
        a.insert(a.begin() + (long)video, {"-c:v", "copy"});
    }
    if (timescale > 0)
        a.insert(a.end() - 1, {"-video_track_timescale", std::to_string(timescale)});
    return a;
}

std::string concat_list(const std::vector<std::string> &files, const std::vector<long> &frames,
                        int fps) {
    std::string list = "ffconcat version 1.0\n";
    for (size_t i = 0; i < files.size(); i++) {
        std::string quoted;
        for (char c : files[i])
            quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        char duration[64];
        snprintf(duration, sizeof duration, "%.6f", (double)frames[i] / fps);
        list += "file '" + quoted + "'\nduration " + duration + "\n";
    }
    return list;
}
