// SPDX-License-Identifier: MIT
// The tests' sound cards: FIFO readers on threads of their own, and ALSA's file output.
#include "cards.h"

#include "proc.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Two FIFO readers play the sound card: each constructor makes the FIFO, opens its read end
// without waiting for a writer and starts a thread that appends what it reads to a buffer under a
// mutex. Tests copy that buffer out with so_far(), and the destructors set the stop flag and join
// the thread before they close the descriptor it reads. PacedCard takes bytes as the monotonic
// clock allows, FifoDrain as they come.
static double now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Walks back from the newest piece to the last one starting at or before `off`, then adds the
// frames between, 4 bytes each: 400 bytes into a piece at 50000 frames a second is 100 frames, or
// 2 ms. Without such a piece the result is -1.
double Played::when(size_t off, double rate) const {
    for (size_t i = at.size(); i-- > 0;)
        if (at[i].first <= off)
            return at[i].second + (off - at[i].first) / 4.0 * 1000 / rate;
    return -1;
}

PacedCard::PacedCard(const std::string &fifo, double r) : path(fifo), rate(r) {
    mkfifo(path.c_str(), 0600);
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    reader = std::thread([this] { run(); });
}

PacedCard::~PacedCard() {
    stop = true;
    reader.join();
    close(fd);
}

void PacedCard::run() {
    keep_pace_as_a_card();
    char chunk[65536];
    double t0 = -1;
    long long card = 0; // frames the card has played, silence too
    while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        double now = now_ms();
        // The clock starts when data first waits, so the time before the first frame is not
        // counted as silence.
        if (t0 < 0) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
                continue;
            t0 = now;
        }
        // What is skipped is gone from the FIFO in no time: the sound jumps ahead.
        for (long long n = skip.exchange(0) * 4; n > 0;) {
            ssize_t got = read(fd, chunk, (size_t)std::min<long long>(n, sizeof chunk));
            if (got <= 0)
                break;
            n -= got;
        }
        // 10 ms at 48000 makes 480 frames due; with 384 already played, 96 frames or 384 bytes are
        // wanted.
        long long due = (long long)((now - t0) / 1000 * rate);
        if (due <= card)
            continue;
        size_t want = (size_t)std::min<long long>((due - card) * 4, sizeof chunk);
        ssize_t n = read(fd, chunk, want);
        std::lock_guard<std::mutex> g(lock);
        if (n > 0) {
            played.at.push_back({played.bytes.size(), t0 + card * 1000 / rate});
            played.bytes.append(chunk, (size_t)n);
        }
        card = due; // what did not come was silence
    }
}

Played PacedCard::so_far() {
    std::lock_guard<std::mutex> g(lock);
    return played;
}

FifoDrain::FifoDrain(const std::string &fifo) : path(fifo) {
    mkfifo(path.c_str(), 0600);
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    reader = std::thread([this] {
        char chunk[65536];
        for (bool last = false; !last;) {
            // Read before the drain, so that one whole pass still follows the moment stop is set.
            last = stop;
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 10);
            ssize_t n;
            while ((n = read(fd, chunk, sizeof chunk)) > 0) {
                std::lock_guard<std::mutex> g(lock);
                bytes.append(chunk, (size_t)n);
            }
        }
    });
}

FifoDrain::~FifoDrain() {
    finish();
    close(fd);
}

std::string FifoDrain::finish() {
    stop = true;
    // The destructor calls finish() again after a test has, and a thread can be joined only once.
    if (reader.joinable())
        reader.join();
    return so_far();
}

std::string FifoDrain::so_far() {
    std::lock_guard<std::mutex> g(lock);
    return bytes;
}

std::string alsa_file_home(const std::string &dir, const std::string &capture) {
    std::string home = dir + "/home";
    mkdir(home.c_str(), 0700);
    write_file(home + "/.asoundrc", "pcm.!default {\n    type file\n    slave.pcm \"null\"\n"
                                    "    file \"" +
                                        capture + "\"\n    format \"raw\"\n}\n");
    return home;
}
