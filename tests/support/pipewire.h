// A private PipeWire sound server for the tests: the daemon with a null sink of its own at
// 44100 Hz stereo S16, WirePlumber to link streams to it, pw-record on the sink's monitor, and
// an ALSA configuration whose default PCM goes to that daemon. All in a scratch directory.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct PipeWireServer {
    std::string dir;
    // What a client needs to reach this server through ALSA's default PCM.
    std::vector<std::string> client_env;
    pid_t daemon = -1, session = -1, recorder = -1;
    std::string log;

    // What the monitor recorded: 16-bit stereo at 44100 Hz from the moment the recorder was
    // linked, and when each piece arrived, as the byte count after it.
    std::mutex lock;
    std::string bytes;
    std::vector<std::pair<std::chrono::steady_clock::time_point, size_t>> arrivals;
    std::thread reader;
    int record_fd = -1;

    PipeWireServer() = default;
    PipeWireServer(const PipeWireServer &) = delete;
    PipeWireServer &operator=(const PipeWireServer &) = delete;
    ~PipeWireServer();

    std::string recorded();
    // The steady-clock time at which the server played recorded frame `frame`: the sink takes
    // one frame every 1/44100 s, so each arrival bounds when its first frame was played; the
    // earliest such bound (the arrival least held up) dates them all.
    std::chrono::steady_clock::time_point played_at(size_t frame);
};

// False when the packages are missing (with *why), or when the server did not come up (*why
// tells). The graph runs in cycles of `quantum` frames. The recorder is already linked and
// taking silence when it returns.
bool start_pipewire_server(PipeWireServer &server, std::string *why, int quantum = 1024);
