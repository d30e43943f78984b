// SPDX-License-Identifier: MIT
#include "player_child.h"

#include "sound.h"
#include "vorbis.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// Forks the test process and sets the child up as a music player: descriptors, environment and
// directory first, then the player's globals and sound device, then the run. The child ends in
// _exit, so the test's exit handlers do not run a second time in it.
static void output_to(const std::string &path, int fd) {
    if (path.empty())
        return;
    int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f >= 0) {
        dup2(f, fd);
        close(f);
    }
}

pid_t fork_player(const PlayerChild &p) {
    // Text still buffered at the fork would be copied into the child and could come out twice.
    fflush(nullptr);
    pid_t child = fork();
    if (child != 0)
        return child;
    for (int fd : p.close_in_child)
        if (fd >= 0)
            close(fd);
    // Opened before the chdir below, so relative paths start from the test's own directory.
    output_to(p.out_path, 1);
    output_to(p.err_path, 2);
    if (!p.home.empty()) {
        setenv("HOME", p.home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    if (!p.dir.empty() && chdir(p.dir.c_str()) != 0)
        _exit(64);
    if (p.ignore_sigpipe)
        signal(SIGPIPE, SIG_IGN);
    if (p.setup)
        p.setup();
    music_path = p.tune.c_str();
    // Without one, whatever the test set before the fork stands.
    if (p.stop_fd >= 0)
        music_stop_fd = p.stop_fd;
    if (!p.oss_path.empty())
        sound_set_default("oss", p.oss_path.c_str());
    bool chosen =
        p.sound_is_choice
            ? sound_select_choice(p.sound.c_str())
            : sound_select(p.sound.c_str(), p.sound_arg.empty() ? nullptr : p.sound_arg.c_str());
    if (!chosen)
        _exit(64);
    _exit(p.play ? p.play() : t_play_music());
}
