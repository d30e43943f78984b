// Music playback. (in progress)
#include "vorbis.h"
#include <cstdlib>

OggVorbis_File vf;
int fd_dsp;
char buf[4096];
int current_sec;
int bytes_written;
int ret = 1;
const char *music_path = "yo.ogg";
const char *device_path = "/dev/dsp";

void t_play_music() {
    exit(0);
}
void t_init_player(const char *) {}
int t_ioctl(int, int) {
    return 0;
}
float stream_pos() {
    return 0;
}
