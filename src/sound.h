// SPDX-License-Identifier: MIT
// The sound device seam: one small interface that every way of playing sound implements, and the
// one list (in sound.cpp) that says which of them there are and which are tried in turn.
#pragma once

#include <cstddef>

// What opening, writing to or draining a device came to. SOUND_ABSENT: none of the default list
// is there (a machine without sound), as against a chosen device that failed.
enum { SOUND_DONE = 0, SOUND_FAILED = 1, SOUND_STOPPED = 2, SOUND_ABSENT = 3 };

// One way of playing sound. Frames are interleaved signed 16-bit little-endian samples. Each
// backend keeps its own state (descriptor, handle) in its own file.
struct SoundDevice {
    const char *name; // for sound_select and --sound NAME[:ARG]
    // How the messages name it, with %s for the path: "OSS device %s".
    const char *what;
    // Where it plays when sound_select names no path: the OSS device node, ALSA's PCM name...
    const char *default_path;
    // Opens the device at `path` asking for *rate frames a second of *channels channels; what the
    // device took comes back in both. SOUND_FAILED when there is no such device (the open says
    // nothing); SOUND_STOPPED when stop_fd (when >= 0) said stop while the open waited.
    int (*open)(const char *path, int *rate, int *channels, int stop_fd);
    // All `len` bytes reach the device, else SOUND_FAILED (after one line naming the device and
    // the error) or SOUND_STOPPED: stop_fd (when >= 0) said stop first, even while the device
    // took nothing.
    int (*write_all)(const char *p, size_t len, int stop_fd);
    // Waits until the device has played what it holds, or stop_fd comes first.
    int (*drain)(int stop_fd);
    // Bytes written but not yet played; 0 when the device cannot tell.
    long long (*delay)();
    // `drop`: what has not been played yet goes unheard.
    void (*close)(bool drop);
    // What the device holds goes unheard now, and it takes samples again: the bytes dropped, or
    // -1 (or no such call: nullptr) where it cannot, a file or a pipe.
    long long (*drop)();
};

// A backend's definition, in its own src/sound_NAME.cpp: SOUND_BACKEND(NAME) = {"NAME", ...};
// The list in sound.cpp names it once more, and that is all it takes.
#define SOUND_BACKEND(id)                                                                          \
    extern const SoundDevice sound_backend_##id;                                                   \
    const SoundDevice sound_backend_##id

// The devices of the list, in its order; nullptr past the end.
const SoundDevice *sound_backend(size_t i);
// The device of the list called `name`; nullptr when there is none.
const SoundDevice *sound_find(const char *name);

// Which device the next sound_open uses. nullptr or "" (the default): the devices tried in turn,
// OSS first, then ALSA; ALSA first where a sound server (PipeWire, PulseAudio) runs. A name of
// the list takes that device alone, at `path` (nullptr: the device's default; the WAV device
// writes "plovika.wav"); a relative path of a device that writes a file or a device node is
// taken from the working directory of this call. False for a name that is not known, which
// leaves the choice as it was.
bool sound_select(const char *name, const char *path = nullptr);
// The same from one "NAME[:ARG]" (oss:/dev/dsp1, alsa:hw:0, null, wav:out.wav).
bool sound_select_choice(const char *choice);
// Whether sound_select_choice would take `choice`, without choosing anything.
bool sound_choice_known(const char *choice);

// Where device `name` plays when the choice names no path (nullptr: its own default), also when
// it is tried in turn: a test's FIFO as the OSS device. False for a name that is not known.
bool sound_set_default(const char *name, const char *path);

// Takes `device` alone: a device of the caller's own (a test's, a fuzzer's) that is on no list.
void sound_use(const SoundDevice *device);

// Opens the chosen device as SoundDevice::open does. When a later device of the list stands in
// for the first, one line says so; when none opens, one line says the demo goes on in silence.
// nullptr then, with *result SOUND_ABSENT (nothing of the default list opened), SOUND_FAILED (the
// chosen device did not open) or SOUND_STOPPED when stop_fd said stop first.
const SoundDevice *sound_open(int *rate, int *channels, int stop_fd, int *result);

// Who decides what a readable stop_fd means: the player sets it, reads what came and answers
// true to stop or false to go on. Unset: readable (or hung up) means stop.
void sound_set_stop_check(bool (*stops)(int stop_fd));

// For the devices: waits until fd (when >= 0) takes a write or stop_fd (when >= 0) says stop.
// SOUND_STOPPED for the latter, SOUND_DONE for the former; with fd < 0 it only looks.
int sound_wait(int fd, int stop_fd);
// For the devices that poll descriptors of their own: stop_fd was seen readable; SOUND_STOPPED
// when that means stop.
int sound_stop_seen(int stop_fd);
// For the devices that are a descriptor. Opens `path` write-only with `flags` (and mode 0644
// where it creates), into *fd: a FIFO without waiting in the open for a reader, again every
// 10 ms until one comes or stop_fd says stop, then made blocking. SOUND_FAILED when it cannot.
int sound_open_fd(const char *path, int flags, int stop_fd, int *fd);
// Writes all `len` bytes to fd, as SoundDevice::write_all promises: a write cut short by a
// signal or a terminal-like device goes on with the rest.
int sound_write_fd(int fd, const char *p, size_t len, int stop_fd);
// For the devices: why their open failed ("No such file or directory", ALSA's reason), for the
// line that names the device and the cause.
void sound_open_failed(const char *why);
// For the devices that may be a FIFO: what the FIFO at `path` (written through `fd`) holds is
// read out, unplayed, as a card drops what it holds: the bytes read out, -1 when fd is no FIFO.
long long sound_drop_fifo(int fd, const char *path);
// The line every device says when it fails: "Sound device /dev/dsp failed: ...".
int sound_failed(const char *why);
