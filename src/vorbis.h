// Music playback: Ogg Vorbis decoding into 16-bit PCM on the sound device, at the device's rate.
//
// Promises: the player never ends the process; it returns what became of the tune after at most
// one line on standard error, and it stops within milliseconds when music_stop_fd says so, even
// from a device that has stopped taking samples. Which device plays is sound.h's business.
#pragma once

#include <vorbis/vorbisfile.h>

extern OggVorbis_File vf;
extern int fd_dsp;
extern char buf[4096];
extern int current_sec;
// Bytes the device has been given so far.
extern int bytes_written;
extern int ret;

// The tune and the OSS device the player opens. The demo never changes them; tests point them at
// a file of their own and at a FIFO or a plain file. Which device plays: sound_select (sound.h).
extern const char *music_path;
extern const char *device_path;

// When >= 0, the player stops as soon as this descriptor becomes readable or hangs up (its
// writer closed it), even while the sound device has stopped taking samples; -1 (the default):
// it plays to the end.
extern int music_stop_fd;

// When >= 0, the player tells through this descriptor when its first sample began to play, as
// soon as the device's delay shows it: one long long, the CLOCK_MONOTONIC reading in whole
// milliseconds. Then, or when it cannot tell (a device that knows no delay, no device at all), it
// closes the descriptor and sets this back to -1.
extern int music_playing_fd;

// What t_play_music and t_play_stream come to.
enum { MUSIC_PLAYED = 0, MUSIC_FAILED = 1, MUSIC_STOPPED = 2 };

// Plays music_path to its end: t_init_player, then t_play_stream. MUSIC_FAILED after one line
// on standard error (the file, the stream, the device, the decoder), MUSIC_STOPPED by
// music_stop_fd. Decoder and device are closed when it returns.
int t_play_music();
// Opens the tune into vf and opens and sets up the sound device, then returns without playing:
// 0, or MUSIC_FAILED after one line on standard error.
int t_init_player(const char *path);
// Plays the stream that t_init_player opened, as t_play_music does.
int t_play_stream();
// ioctl on fd_dsp with a copy of value; what the driver writes back is dropped.
int t_ioctl(int request, int value);
// The same, but *value gets what the driver wrote back: the setting it actually took.
int t_ioctl_get(int request, int *value);
float stream_pos();
