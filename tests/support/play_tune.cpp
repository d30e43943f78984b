// The music player as a program of its own, to be watched from outside (strace, a preloaded
// library): play_tune TUNE DEVICE [play|init [SOUND]], SOUND a name for sound_select (default
// "oss"). The status is the player's result; 7 when t_init_player came back ready.
#include "sound.h"
#include "vorbis.h"

#include <cstring>

int main(int argc, char **argv) {
    if (argc < 3)
        return 64;
    music_path = argv[1];
    device_path = argv[2];
    if (!sound_select(argc > 4 ? argv[4] : "oss"))
        return 64;
    if (argc > 3 && strcmp(argv[3], "init") == 0)
        return t_init_player(music_path) == 0 ? 7 : 1;
    return t_play_music();
}
