// SPDX-License-Identifier: MIT
// The capture's soundtrack: owns the thread that runs the player into the capture's own sound
// device, the cut of the decoded tune to the span, and the WAV (or RF64) file it may go into.
#include "capture_sound.h"

#include "capture_memory.h"
#include "message.h"
#include "sound.h"
#include "vorbis.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

static const int channels = 2;
static const int frame_size = 2 * channels;

// The module's own state, in one record: one soundtrack's output, its span and its thread.
struct SoundtrackState {
    int out_fd = -1;
    int out_rate;
    // The span, in sample frames at out_rate, and how many frames the player has given so far.
    long long span_begin, span_end, seen;
    long long span_from_ms;
    bool span_complete;
    int out_errno;
    int stop_pipe[2] = {-1, -1};

    // The player's thread; `done_lock` guards `done` and `result`, `done_changed` tells of them.
    std::thread worker;
    std::mutex done_lock;
    std::condition_variable done_changed;
    bool done;
    int result;
    std::atomic<bool> failed{false};
    bool left_running;
};
static SoundtrackState track;

long long span_sample(long long frame, int fps, int rate) {
    return frame * rate / fps;
}

// All of `len` bytes to the output, waiting on a full pipe only as long as no stop comes.
static int put(const char *p, size_t len, int stop_fd) {
    while (len > 0) {
        if (sound_wait(track.out_fd, stop_fd) == SOUND_STOPPED)
            return SOUND_STOPPED;
        ssize_t n = write(track.out_fd, p, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            track.out_errno = n < 0 ? errno : EIO;
            return SOUND_FAILED;
        }
        p += n;
        len -= (size_t)n;
    }
    return SOUND_DONE;
}

// Any rate is taken as the capture asks, so that the player converts to it.
static int span_open(const char *, int *rate, int *chans, int) {
    *rate = track.out_rate;
    *chans = channels;
    return SOUND_DONE;
}

// Keeps what falls in the span; once the span is full it stops the player, so that nothing
// after it is decoded.
static int span_write_all(const char *p, size_t len, int stop_fd) {
    long long frames = (long long)(len / frame_size);
    long long from = std::max(track.seen, track.span_begin),
              to = std::min(track.seen + frames, track.span_end);
    if (to > from) {
        int r = put(p + (from - track.seen) * frame_size, size_t(to - from) * frame_size, stop_fd);
        if (r != SOUND_DONE)
            return r;
    }
    track.seen += frames;
    if (track.seen < track.span_end)
        return SOUND_DONE;
    track.span_complete = true;
    return SOUND_STOPPED;
}

static int span_drain(int stop_fd) {
    return sound_wait(-1, stop_fd);
}

static long long span_delay() {
    return 0;
}

static void span_close(bool) {}

static const SoundDevice span_device = {"capture",
                                        "the capture's soundtrack %s",
                                        "",
                                        span_open,
                                        span_write_all,
                                        span_drain,
                                        span_delay,
                                        span_close,
                                        nullptr};

// A tune that ends before the span does is followed by silence.
static int pad_with_silence() {
    static const char zeros[65536] = {};
    long long left = (track.span_end - std::max(track.seen, track.span_begin)) * frame_size;
    while (left > 0) {
        size_t n = (size_t)std::min<long long>(left, sizeof zeros);
        int r = put(zeros, n, track.stop_pipe[0]);
        if (r != SOUND_DONE)
            return r;
        left -= (long long)n;
    }
    return SOUND_DONE;
}

static void finish(int r) {
    std::lock_guard<std::mutex> hold(track.done_lock);
    track.result = r;
    track.done = true;
    track.done_changed.notify_all();
}

static void run(std::string tune, std::string header, std::string reader) {
    capture_thread_doing("decoding the tune for the soundtrack");
    int r = put(header.data(), header.size(), track.stop_pipe[0]);
    int played = MUSIC_FAILED;
    if (r == SOUND_DONE) {
        sound_use(&span_device);
        music_path = tune.c_str();
        music_stop_fd = track.stop_pipe[0];
        // Only the span is decoded: the player seeks to the span's first millisecond, and the
        // device drops the few samples between it and the first frame's own sample.
        played = t_play_span(track.span_from_ms, -1);
        music_stop_fd = -1;
        sound_select(nullptr);
        if (played == MUSIC_PLAYED)
            r = pad_with_silence();
        else if (played == MUSIC_STOPPED && track.span_complete)
            r = SOUND_DONE;
        else
            r = track.out_errno           ? SOUND_FAILED
                : played == MUSIC_STOPPED ? SOUND_STOPPED
                                          : SOUND_FAILED;
    }
    close(track.out_fd);
    track.out_fd = -1;
    if (r == SOUND_FAILED && track.out_errno)
        say_plovika("%s took no more of the soundtrack: %s", reader.c_str(),
                    strerror(track.out_errno));
    else if (r == SOUND_FAILED)
        say_plovika("the tune %s could not be decoded for the soundtrack", tune.c_str());
    track.failed = r == SOUND_FAILED;
    finish(r == SOUND_DONE ? 1 : r == SOUND_STOPPED ? -1 : 0);
}

bool soundtrack_start(const std::string &tune, int fd, int kind, const std::string &reader,
                      int rate, long first_frame, long end_frame, int fps) {
    track.out_fd = fd;
    track.out_rate = rate;
    track.span_begin = span_sample(first_frame, fps, rate);
    track.span_end = span_sample(end_frame, fps, rate);
    track.span_from_ms = (long long)first_frame * 1000 / fps;
    track.seen = track.span_from_ms * rate / 1000;
    track.span_complete = false;
    track.out_errno = 0;
    track.done = false;
    track.failed = false;
    // Non-blocking, so that a full pipe is waited on where a stop can cut the wait short.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string header;
    if (kind == SOUNDTRACK_WAV) {
        unsigned long long bytes =
            (unsigned long long)(track.span_end - track.span_begin) * frame_size;
        header = wav_header(rate, channels, bytes, wav_needs_rf64(bytes));
    }
    if (pipe2(track.stop_pipe, O_CLOEXEC) != 0) {
        say_plovika("cannot make a pipe for the soundtrack: %s", strerror(errno));
        close(fd);
        return false;
    }
    try {
        track.worker = std::thread(run, tune, header, reader);
    } catch (const std::system_error &e) {
        say_plovika("cannot start the soundtrack's thread: %s", e.what());
        close(fd);
        return false;
    }
    return true;
}

bool soundtrack_left_running() {
    return track.left_running;
}

bool soundtrack_failed() {
    return track.failed;
}

void soundtrack_stop() {
    if (track.stop_pipe[1] >= 0) {
        char b = 1;
        if (write(track.stop_pipe[1], &b, 1) < 0) {
        }
    }
}

int soundtrack_finish(bool (*give_up)()) {
    if (!track.worker.joinable())
        return 0;
    std::unique_lock<std::mutex> hold(track.done_lock);
    while (!track.done && !give_up())
        track.done_changed.wait_for(hold, std::chrono::milliseconds(50));
    if (!track.done) {
        soundtrack_stop();
        track.done_changed.wait_for(hold, std::chrono::milliseconds(300),
                                    [] { return track.done; });
    }
    bool ended = track.done;
    hold.unlock();
    if (!ended) {
        // Still opening or scanning the tune, where the player cannot look at a stop: it is
        // left to end with the process.
        track.worker.detach();
        track.left_running = true;
        return -1;
    }
    track.worker.join();
    for (int &fd : track.stop_pipe) {
        close(fd);
        fd = -1;
    }
    return track.result;
}

bool soundtrack_cut(const std::string &path, long first_frame, long end_frame, int fps, int rate) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    char magic[4] = {};
    struct stat st;
    bool ok = fd >= 0 && read(fd, magic, 4) == 4 && fstat(fd, &st) == 0;
    if (ok) {
        bool rf64 = memcmp(magic, "RF64", 4) == 0;
        std::string header = wav_header(rate, channels, 0, rf64);
        unsigned long long have = (unsigned long long)st.st_size - header.size();
        unsigned long long want = (unsigned long long)(span_sample(end_frame, fps, rate) -
                                                       span_sample(first_frame, fps, rate)) *
                                  frame_size;
        want = std::min(want, have - have % frame_size);
        header = wav_header(rate, channels, want, rf64);
        ok = ftruncate(fd, (off_t)(header.size() + want)) == 0 &&
             pwrite(fd, header.data(), header.size(), 0) == (ssize_t)header.size();
    }
    int e = errno;
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (!ok)
        say_plovika("cannot cut %s to the frames written: %s", path.c_str(), strerror(e));
    return ok;
}
