// SPDX-License-Identifier: MIT
// ALSA's PCMs, tried first where a sound server runs and else where no OSS device exists:
// opened for interleaved 16-bit frames with a quarter of a second of buffer, fed by non-blocking
// writes that wait in poll between them.
#include "sound.h"

#include <alsa/asoundlib.h>
#include <cstdlib>
#include <poll.h>
#include <string>

// The module's own state, in one record: the open PCM and its frame's size.
struct AlsaState {
    snd_pcm_t *pcm;
    int frame_bytes;
    // Recoveries since the PCM last took a frame.
    int recovered_in_vain;
};
static AlsaState alsa;

// ALSA reports every failed probe of its configuration on standard error; the player says what
// it did in one line of its own instead.
static void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

// What a sound server shows in its mixer: the stream's name, its role (a game's stream may be
// ducked or routed as such) and the icon of the desktop entry. The server's ALSA plugin reads them
// from the environment when the PCM opens (PipeWire's, and PulseAudio's for the client); settings
// the user made there are left alone.
static void name_the_stream() {
    setenv("PIPEWIRE_PROPS",
           "{ media.name = PLOVIKA application.name = PLOVIKA node.description = PLOVIKA "
           "media.role = Game application.icon-name = plovika }",
           0);
    // PipeWire's plugin names its client "PipeWire ALSA [plovika]" unless this says otherwise.
    setenv("PIPEWIRE_ALSA", "{ application.name = PLOVIKA application.icon-name = plovika }", 0);
    setenv("PULSE_PROP",
           "application.name=PLOVIKA media.name=PLOVIKA media.role=game "
           "application.icon_name=plovika",
           0);
    // PulseAudio's plugin names its client "ALSA plug-in [plovika]", over PULSE_PROP; only the
    // override goes over that.
    setenv("PULSE_PROP_OVERRIDE", "application.name=PLOVIKA application.icon_name=plovika", 0);
}

static int alsa_open(const char *path, int *rate, int *channels, int) {
    snd_lib_error_set_handler(quiet_alsa);
    name_the_stream();
    int err = snd_pcm_open(&alsa.pcm, path, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        // ALSA's reason for a name its configuration does not define is a missing file.
        sound_open_failed(err == -ENOENT ? "ALSA's configuration defines no such PCM"
                                         : snd_strerror(err));
        alsa.pcm = nullptr;
        return SOUND_FAILED;
    }
    // A quarter of a second of buffer: enough to ride out a slow frame of the render process.
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    unsigned int r = 0, c = 0;
    if ((err = snd_pcm_set_params(alsa.pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                  (unsigned)*channels, (unsigned)*rate, 1, 250000)) < 0 ||
        (err = snd_pcm_hw_params_current(alsa.pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_get_rate(hw, &r, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_get_channels(hw, &c)) < 0 ||
        (err = snd_pcm_nonblock(alsa.pcm, 1)) < 0) {
        sound_open_failed(snd_strerror(err));
        snd_pcm_close(alsa.pcm);
        alsa.pcm = nullptr;
        return SOUND_FAILED;
    }
    *rate = (int)r;
    *channels = (int)c;
    alsa.frame_bytes = 2 * (int)c;
    alsa.recovered_in_vain = 0;
    return SOUND_DONE;
}

// Waits in one poll for the PCM to take frames (or, draining, for anything to happen within
// 10 ms) and for stop_fd.
static int alsa_wait(int stop_fd, int timeout) {
    struct pollfd fds[17];
    int n = snd_pcm_poll_descriptors(alsa.pcm, fds + 1, 16);
    fds[0] = {stop_fd, POLLIN, 0};
    if (n < 0)
        n = 0;
    int r = poll(fds, (nfds_t)n + 1, timeout);
    if (r > 0 && fds[0].revents)
        return sound_stop_seen(stop_fd);
    unsigned short revents;
    snd_pcm_poll_descriptors_revents(alsa.pcm, fds + 1, (unsigned)n, &revents);
    return SOUND_DONE;
}

static int alsa_write_all(const char *p, size_t len, int stop_fd) {
    if (sound_wait(-1, stop_fd) == SOUND_STOPPED)
        return SOUND_STOPPED;
    snd_pcm_uframes_t frames = len / (size_t)alsa.frame_bytes;
    while (frames > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(alsa.pcm, p, frames);
        if (n == -EAGAIN) {
            if (alsa_wait(stop_fd, -1) == SOUND_STOPPED)
                return SOUND_STOPPED;
            continue;
        }
        if (n < 0) {
            // An underrun (the render process held the CPU), a suspend or a signal. A device
            // that fails again at once, time after time, takes nothing any more: through
            // PipeWire's plugin that is a server that went away.
            if (++alsa.recovered_in_vain > 16) {
                static std::string why;
                why = std::string(snd_strerror((int)n)) +
                      ", again after every recovery: the sound server or the card has gone away";
                return sound_failed(why.c_str());
            }
            if (snd_pcm_recover(alsa.pcm, (int)n, 1) < 0)
                return sound_failed(snd_strerror((int)n));
            continue;
        }
        alsa.recovered_in_vain = 0;
        p += n * alsa.frame_bytes;
        frames -= (snd_pcm_uframes_t)n;
    }
    return SOUND_DONE;
}

// ALSA drops what it holds at the close unless it is drained first.
static int alsa_drain(int stop_fd) {
    int r = snd_pcm_drain(alsa.pcm);
    while (r == -EAGAIN && snd_pcm_state(alsa.pcm) == SND_PCM_STATE_DRAINING)
        if (alsa_wait(stop_fd, 10) == SOUND_STOPPED)
            return SOUND_STOPPED;
    return SOUND_DONE;
}

static long long alsa_delay() {
    snd_pcm_sframes_t frames;
    if (snd_pcm_delay(alsa.pcm, &frames) < 0 || frames < 0)
        return 0;
    return (long long)frames * alsa.frame_bytes;
}

static void alsa_close(bool drop) {
    if (!alsa.pcm)
        return;
    if (drop)
        snd_pcm_drop(alsa.pcm);
    snd_pcm_close(alsa.pcm);
    alsa.pcm = nullptr;
}

// snd_pcm_drop leaves the PCM set up but stopped; prepared again, it starts with the next write.
static long long alsa_drop() {
    long long held = alsa.pcm ? alsa_delay() : 0;
    return alsa.pcm && snd_pcm_drop(alsa.pcm) == 0 && snd_pcm_prepare(alsa.pcm) == 0 ? held : -1;
}

SOUND_BACKEND(alsa) = {"alsa",     "ALSA PCM %s", "default",  alsa_open, alsa_write_all,
                       alsa_drain, alsa_delay,    alsa_close, alsa_drop};
