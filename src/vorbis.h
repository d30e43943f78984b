// Music playback: Ogg Vorbis decoding into 16-bit stereo PCM on the sound device.
#pragma once

#include <vorbis/vorbisfile.h>

extern OggVorbis_File vf;
extern int fd_dsp;
extern char buf[4096];
extern int current_sec;
extern int bytes_written;
extern int ret;

// The tune and the device the player opens. The demo never changes them; tests point them at a
// file of their own and at a FIFO or a plain file.
extern const char *music_path;
extern const char *device_path;
// When the OSS device cannot be opened the player plays through ALSA's "default" PCM instead.
// Tests switch this off so that "no sound device" does not depend on the machine they run on.
extern bool alsa_fallback;

[[noreturn]] void t_play_music();
void t_init_player(const char *path);
int t_ioctl(int request, int value);
float stream_pos();
