// SPDX-License-Identifier: MIT
// The music player as a program of its own, to be watched from outside (strace, a preloaded
// library): play_tune TUNE DEVICE [play|init|wait [SOUND]], SOUND a name for sound_select
// (default "oss"), which plays at DEVICE. The status is the player's result; 7 when
// t_init_player came back ready.
// "wait" opens tune and device, then plays once a byte (or the end of file) comes on standard
// input, and prints on standard output the CLOCK_MONOTONIC time at which it went on;
// "stoppable" then also stops when standard input hangs up (music_stop_fd).
#include "sound.h"
#include "util.h"
#include "vorbis.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 3)
        return 64;
    music_path = argv[1];
    const char *name = argc > 4 ? argv[4] : "oss";
    // ALSA's device is its default PCM unless one is named.
    if (!sound_select(name, strcmp(name, "alsa") == 0 ? nullptr : argv[2]))
        return 64;
    if (argc > 3 && strcmp(argv[3], "init") == 0)
        return t_init_player(music_path) == 0 ? 7 : 1;
    bool stoppable = argc > 3 && strcmp(argv[3], "stoppable") == 0;
    if (argc > 3 && (strcmp(argv[3], "wait") == 0 || stoppable)) {
        if (t_init_player(music_path) != 0)
            return 1;
        char go;
        if (read(0, &go, 1) < 0)
            return 1;
        printf("%.6f\n", monotonic_seconds());
        fflush(stdout);
        if (stoppable)
            music_stop_fd = 0;
        return t_play_stream();
    }
    return t_play_music();
}
