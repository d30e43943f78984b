// SPDX-License-Identifier: MIT
// Sound cards for the tests, whose intake the test reads back: a FIFO read at a card's rate
// (PacedCard), a FIFO read at once (FifoDrain), and ALSA's file output (alsa_file_home).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// What a card played: its bytes, and for each piece the time its first frame was played.
struct Played {
    std::string bytes;
    std::vector<std::pair<size_t, double>> at; // (byte offset, ms on the monotonic clock)

    // When byte offset `off` was played, at `rate` frames a second.
    double when(size_t off, double rate) const;
};

// A sound card read from a FIFO at `rate` stereo 16-bit frames a second from its first frame on,
// in whole frames. A card that finds nothing to play plays silence, and its clock goes on.
struct PacedCard {
    std::string path;
    double rate;
    int fd = -1;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::atomic<long long> skip{0}; // frames to throw away at once, as a server that drops them
    std::mutex lock;
    Played played;

    PacedCard(const std::string &fifo, double r);
    PacedCard(const PacedCard &) = delete;
    PacedCard &operator=(const PacedCard &) = delete;
    ~PacedCard();
    void run();
    Played so_far();
};

// A FIFO whose reader takes everything at once, as a recorder that writes into a file does.
struct FifoDrain {
    std::string path;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::string bytes;
    std::thread reader;

    explicit FifoDrain(const std::string &fifo);
    FifoDrain(const FifoDrain &) = delete;
    FifoDrain &operator=(const FifoDrain &) = delete;
    ~FifoDrain();
    std::string so_far();
    // Everything the writers left in the FIFO, once they have all closed it: the reader takes
    // the rest before it ends, which so_far() right after a writer's exit may not yet hold.
    std::string finish();
};

// A HOME under `dir` whose ALSA configuration (~/.asoundrc) makes the default PCM write raw PCM
// into the file `capture`, through ALSA's file plugin on its null PCM.
std::string alsa_file_home(const std::string &dir, const std::string &capture);
