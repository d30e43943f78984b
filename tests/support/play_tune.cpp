// The music player as a program of its own, to be watched from outside (strace, a preloaded
// library): play_tune TUNE DEVICE [play|init]. The status is the player's result; 7 when
// t_init_player came back ready.
#include "sound.h"
#include "vorbis.h"

#include <cstring>

int main(int argc, char **argv) {
    if (argc < 3)
        return 64;
    music_path = argv[1];
    device_path = argv[2];
    sound_select("oss");
    if (argc > 3 && strcmp(argv[3], "init") == 0)
        return t_init_player(music_path) == 0 ? 7 : 1;
    return t_play_music();
}
