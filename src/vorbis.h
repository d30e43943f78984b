// SPDX-License-Identifier: MIT
// Music playback: Ogg Vorbis decoding into 16-bit PCM on the sound device, at the device's rate.
//
// Promises: the player never ends the process; it returns what became of the tune after at most
// one line on standard error, and it stops within milliseconds when music_stop_fd says so, even
// from a device that has stopped taking samples or while it opens one. Which device plays is
// sound.h's business. Opening and decoding a tune costs time in proportion to its length.
#pragma once

#include <vorbis/vorbisfile.h>

extern OggVorbis_File vf;
extern char buf[4096];
extern int current_sec;
// Bytes the device has been given since this play began.
extern long long bytes_written;
extern int ret;

// The tune the player opens. The demo never changes it; tests point it at a file of their own.
// Which device plays: sound_select (sound.h).
extern const char *music_path;

// When >= 0, the player stops as soon as this descriptor becomes readable or hangs up (its
// writer closed it), even while the sound device has stopped taking samples; -1 (the default):
// it plays to the end. With music_control set, readable means: ask it.
extern int music_stop_fd;

// Called when music_stop_fd is readable: reads one record from fd and returns MUSIC_STOPPED to
// stop or 0 to go on, having called t_follow_clock or t_reload_tune as the record said. Null (the
// default): readable means stop.
extern int (*music_control)(int fd);

// When >= 0, the player tells through this descriptor when its first sample began to play, as
// soon as the device's delay shows it: one long long, the CLOCK_MONOTONIC reading in whole
// milliseconds. Then, or when it cannot tell (a device that knows no delay, no device at all), it
// closes the descriptor and sets this back to -1. From then on the player keeps the sound in
// step with a clock that started at that first sample, as t_follow_clock would.
extern int music_playing_fd;

// What the players come to. MUSIC_SILENT: the machine has no sound device, so the tune went
// unheard; a missing device is the machine's set-up, not a failure of the demo.
enum { MUSIC_PLAYED = 0, MUSIC_FAILED = 1, MUSIC_STOPPED = 2, MUSIC_SILENT = 3 };

// Plays music_path to its end: t_play_span(0, -1).
int t_play_music();
// Plays music_path from from_ms (sample-exact: the decoder seeks there and decodes nothing
// before it) up to to_ms (-1: the end) on the chosen device. MUSIC_FAILED after one line on
// standard error (the file, the stream, the device, the decoder), MUSIC_STOPPED by
// music_stop_fd. Decoder and device are closed when it returns.
int t_play_span(long long from_ms, long long to_ms);
// When set, t_play_span goes back to from_ms at to_ms again and again, without a gap, until told
// to stop; the clock it follows moves back by the span each time.
extern int music_loop;
// Opens the tune into vf and opens and sets up the sound device, then returns without playing:
// 0, MUSIC_FAILED after one line on standard error, or MUSIC_STOPPED when music_stop_fd said
// stop while the device's open waited.
int t_init_player(const char *path);
// Plays the stream that t_init_player opened, from its start, as t_play_music does.
int t_play_stream();

// From now on tune position p ms should sound at CLOCK_MONOTONIC origin_monotonic_ms + p: the
// player jumps there (at once: what the device already holds still plays) and keeps the card
// in step with that clock. `paused`: the position the clock reads now is held, silent, and the
// next call goes on from that very sample. 1 when the clock moved the position (a seek, a loop
// back, a first clock far from where the player has been since its first write), 0 when it only
// restated the clock, paused or resumed it.
int t_follow_clock(long long origin_monotonic_ms, int paused);
// Opens music_path again (a tune rebuilt on disk) and goes on at the same position. A file
// that does not open as a tune costs one line, and the old one plays on.
void t_reload_tune();

// Seconds played so far, times 0.0001; prints the bytes written and the device's delay.
float stream_pos();
