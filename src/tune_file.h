// SPDX-License-Identifier: MIT
// The tune as the decoder reads it: the one way to open it and to learn its length, for the
// player and for everything that needs the tune's end (the preview, a loop of the whole tune).
//
// Promises: opening costs time in proportion to the file, whatever follows its last page (a run
// of bytes without an Ogg page is refused past 16 MB, and so is reading more than a few times the
// file while opening it), and it stops within a megabyte of reading once its stop descriptor
// becomes readable. tune_length_ms opens regular files only, never waits in the open itself (a
// FIFO nobody writes), and says nothing on standard error.
#pragma once

#include <vorbis/vorbisfile.h>

struct TuneFile {
    int fd = -1;
    long long size = 0; // 0 for a pipe
    long long read_total = 0, budget = -1;
    long long since_page = 0; // bytes read since the last "OggS"
    char tail[3] = {0, 0, 0}; // the last bytes read, for a pattern cut in two
    long long next_look = 0;  // read_total at which stop_fd is looked at again
    const char *refused = nullptr;
    bool stopped = false;
    // Readable: stop, or, with `control`, ask it (MUSIC_STOPPED: stop). -1: never.
    int stop_fd = -1;
    int (*control)(int fd) = nullptr;
};

// What a libvorbisfile error means, for the line that says why the tune stopped.
const char *decoder_error(const TuneFile &file, int code);

// Opens `path` into *into, read through *file, stopped as the player is (music_stop_fd,
// music_control: vorbis.h): 0, MUSIC_STOPPED, or MUSIC_FAILED after one line.
int open_tune(const char *path, OggVorbis_File *into, TuneFile *file);

// tune_length_ms's answer when stop_fd became readable first.
enum { TUNE_LENGTH_STOPPED = -2 };
// The length of the tune at `path` in whole milliseconds, opened as the player opens it but only
// when it is a regular file; stop_fd as TuneFile's (-1: never stopped). -1 when it has none (it
// is missing, not a regular file, not a tune), with the cause in *why when why is not null.
long long tune_length_ms(const char *path, int stop_fd, const char **why);

// The length learnt on a thread of its own, so that a slow or hostile tune holds up nothing but
// the answer. Starts learning the length of `path` (kept, not copied) anew, dropping a learning
// still under way; the thread is made at the first call. 0 when no thread can be made.
int tune_length_learn(const char *path);
// 1 with the length (tune_length_ms's answer, -1 for none) once a learning has ended since the
// last call that returned 1; 0 while there is nothing new.
int tune_length_learnt(long long *ms);
