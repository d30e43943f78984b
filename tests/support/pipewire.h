// SPDX-License-Identifier: MIT
// A private PipeWire sound server for the tests: the daemon at 44100 Hz with one sink, a pipe
// tunnel that writes what it plays (stereo S16LE) into a FIFO the test reads, WirePlumber to link
// streams to it, and an ALSA configuration whose default PCM goes there. All in a scratch
// directory, without D-Bus; every process ends with the server.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

struct PipeWireServer {
    std::string dir;         // the scratch directory, for the test's own files too
    std::string alsa_config; // what a client takes as ALSA_CONFIG_PATH
    // What a client needs to reach this server through ALSA's default PCM (alsa_config with it).
    std::vector<std::string> client_env;
    pid_t daemon = -1, session = -1, pulse = -1;

    PipeWireServer() = default;
    PipeWireServer(const PipeWireServer &) = delete;
    PipeWireServer &operator=(const PipeWireServer &) = delete;
    ~PipeWireServer();

    // What the sink has played so far, from the moment it came up.
    std::string recorded();
    // On the monotonic clock, in ms: when the piece holding recorded frame `frame` came out of
    // the FIFO; -1 while it has not.
    double arrived_ms(size_t frame);
    // On the monotonic clock, in ms: when the sink played recorded frame `frame`. The sink takes
    // one frame every 1/44100 s, so each piece that came after bounds it; the piece least held
    // up dates it. Pieces from before are left out: the sink may have been idle in between.
    double played_ms(size_t frame);

    // The FIFO's reader, what it read and when each piece came, as the byte count after it.
    std::mutex lock;
    std::string bytes;
    std::vector<std::pair<double, size_t>> arrivals;
    std::atomic<bool> stop_reading{false};
    std::thread reader;
    int sink_fd = -1;
};

// False (and why) when a package the server needs is missing.
bool pipewire_installed(std::string *why);
// False when the server did not come up (*why tells). The graph runs in cycles of `quantum` frames;
// the sink is the default one, ready to be linked, and its reader running when it returns.
bool start_pipewire_server(PipeWireServer &server, std::string *why, int quantum = 1024);
// False (and why) when PipeWire's PulseAudio server, pactl or ALSA's pulse plugin is missing.
bool pulse_installed(std::string *why);
// PipeWire's PulseAudio server on a running server's graph, answering pactl; client_env then
// names its socket in PULSE_SERVER. False when it did not come up (*why tells).
bool start_pulse_server(PipeWireServer &server, std::string *why);
// Ends the PulseAudio server, the session manager and the daemon (even a stopped one) and the
// reader; false if a process had to be killed. The destructor does it too.
bool stop_pipewire_server(PipeWireServer &server);

// The first frame of 16-bit stereo PCM that is not silence; npos if there is none.
size_t first_sound(const std::string &pcm);
