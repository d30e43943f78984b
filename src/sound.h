// The sound device seam: one small interface that every way of playing sound implements, and the
// one list that says which of them the player tries, in which order.
#pragma once

#include <cstddef>

// What writing to or draining a device came to.
enum { SOUND_DONE = 0, SOUND_FAILED = 1, SOUND_STOPPED = 2 };

// One way of playing sound. Frames are interleaved signed 16-bit little-endian samples.
struct SoundDevice {
    const char *name; // for sound_select
    // How the messages name it, with %s for the path: "OSS device %s".
    const char *what;
    // Where it plays when sound_select names no path: the OSS device node, ALSA's PCM name...
    const char *const *default_path;
    // Opens the device at `path` asking for *rate frames a second of *channels channels; what the
    // device took comes back in both. False when there is no such device; the open says nothing.
    bool (*open)(const char *path, int *rate, int *channels);
    // All `len` bytes reach the device, else SOUND_FAILED (after one line naming the device and
    // the error) or SOUND_STOPPED: stop_fd (when >= 0) became readable or hung up first, even
    // while the device took nothing.
    int (*write_all)(const char *p, size_t len, int stop_fd);
    // Waits until the device has played what it holds, or stop_fd comes first.
    int (*drain)(int stop_fd);
    // Bytes written but not yet played; 0 when the device cannot tell.
    int (*delay)();
    // `drop`: what has not been played yet goes unheard.
    void (*close)(bool drop);
};

extern const SoundDevice sound_oss, sound_alsa, sound_null, sound_wav;

// Which device the next sound_open uses. nullptr or "" (the default): the devices of the list in
// turn, OSS first, then ALSA. A name ("oss", "alsa", "null", "wav") takes that device alone, at
// `path` (nullptr: the device's default; the WAV device writes "plovika.wav"). False for a name
// that is not known, which leaves the choice as it was.
bool sound_select(const char *name, const char *path = nullptr);

// Takes `device` alone: a device of the caller's own (a test's, a fuzzer's) that is on no list.
void sound_use(const SoundDevice *device);

// Opens the chosen device as SoundDevice::open does. When a later device of the list stands in
// for the first, one line says so; when none opens, one line says the demo goes on in silence.
// nullptr then.
const SoundDevice *sound_open(int *rate, int *channels);

// For the devices: waits until fd (when >= 0) takes a write or stop_fd (when >= 0) is readable
// or hung up. SOUND_STOPPED for the latter, SOUND_DONE for the former; with fd < 0 it only looks.
int sound_wait(int fd, int stop_fd);
// The line every device says when it fails: "Sound device /dev/dsp failed: ...".
int sound_failed(const char *why);
