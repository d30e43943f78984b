// SPDX-License-Identifier: MIT
// The music player in a forked child of the test, set up the one way every player test needs:
// its tune, its sound device, where its output goes, what it must not hold, and what it runs.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct PlayerChild {
    std::string tune;     // music_path
    std::string oss_path; // the OSS device's path, also the default for a list tried in turn
    // The device: a sound_select name (with `sound_arg` as its path), "" for the list tried in
    // turn, or a --sound choice ("wav:PATH") when `sound_is_choice`. Refused: the child exits 64.
    std::string sound = "oss";
    std::string sound_arg;
    bool sound_is_choice = false;
    int stop_fd = -1;                // music_stop_fd; -1 leaves it as the test set it
    std::string out_path, err_path;  // standard output and error; empty: the test's own
    std::string home;                // HOME (XDG_CONFIG_HOME unset), for an ALSA configuration
    std::string dir;                 // working directory; empty: the test's own
    std::vector<int> close_in_child; // the test's ends of pipes and FIFOs
    bool ignore_sigpipe = false;     // as the demo's music process does
    std::function<void()> setup;     // runs in the child before the player starts
    std::function<int()> play;       // what the child runs; t_play_music when empty
};

// The child's pid, or -1. The child exits with what `play` returned.
pid_t fork_player(const PlayerChild &p);
