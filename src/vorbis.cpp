// Music playback: the Ogg Vorbis tune decoded chunk by chunk into 16-bit stereo PCM at 44100 Hz,
// written to the OSS sound device, or to ALSA's "default" PCM where no OSS device exists.
#include "vorbis.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <sys/ioctl.h>
#include <unistd.h>

OggVorbis_File vf;
int fd_dsp;
char buf[4096];
int current_sec;
int bytes_written;
int ret = 1;
const char *music_path = "yo.ogg";
const char *device_path = "/dev/dsp";
bool alsa_fallback = true;

// Set only when the OSS device could not be opened and ALSA took over; fd_dsp is then -1.
static snd_pcm_t *pcm;
// ALSA takes whole frames; the odd bytes at the end of a chunk (a mono stream's last sample)
// wait here for the next chunk.
static char part_frame[4];
static int part_len;

// ALSA reports every failed probe of its configuration on standard error; the player says what
// it did in one line of its own instead.
static void quiet_alsa(const char *, int, const char *, int, const char *, ...) {}

static bool open_alsa() {
    snd_lib_error_set_handler(quiet_alsa);
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
        pcm = NULL;
        return false;
    }
    // A quarter of a second of buffer: enough to ride out a slow frame of the render process.
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, 44100, 1,
                           250000) < 0) {
        snd_pcm_close(pcm);
        pcm = NULL;
        return false;
    }
    return true;
}

// Which device plays is decided here, once: the OSS device whenever it opens, else ALSA.
static void open_device() {
    fd_dsp = open(device_path, O_WRONLY);
    if (fd_dsp >= 0) {
        t_ioctl((int)SNDCTL_DSP_SPEED, 44100);
        t_ioctl((int)SNDCTL_DSP_CHANNELS, 2);
        t_ioctl((int)SNDCTL_DSP_SETFMT, AFMT_S16_LE);
        return;
    }
    if (alsa_fallback && open_alsa()) {
        fprintf(stderr, "No OSS device %s: playing through ALSA\n", device_path);
        return;
    }
    fprintf(stderr, "No sound device: the demo goes on in silence\n");
    exit(1);
}

static void open_stream(FILE *f) {
    if (ov_open(f, &vf, NULL, 0) < 0) {
        fprintf(stderr, "Input file is not a valid ogg file\n");
        exit(1);
    }
}

static void write_frames(const char *p, snd_pcm_uframes_t frames) {
    while (frames > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, p, frames);
        if (n < 0) {
            // An underrun (the render process held the CPU), a suspend or a signal.
            if (snd_pcm_recover(pcm, (int)n, 1) < 0)
                exit(1);
            continue;
        }
        p += n * 4;
        frames -= (snd_pcm_uframes_t)n;
    }
}

static void write_alsa(const char *p, int len) {
    if (part_len > 0) {
        int k = 4 - part_len < len ? 4 - part_len : len;
        memcpy(part_frame + part_len, p, k);
        part_len += k;
        p += k;
        len -= k;
        if (part_len < 4)
            return;
        write_frames(part_frame, 1);
        part_len = 0;
    }
    write_frames(p, (snd_pcm_uframes_t)len / 4);
    part_len = len % 4;
    memcpy(part_frame, p + len - part_len, part_len);
}

// The whole chunk reaches the device: a write cut short by a signal or a full device goes on
// with the rest, and a write interrupted before it wrote anything is issued again.
static void write_chunk(const char *p, int len) {
    if (pcm) {
        write_alsa(p, len);
        return;
    }
    while (len > 0) {
        ssize_t n = write(fd_dsp, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            exit(1);
        p += n;
        len -= (int)n;
    }
}

// An OSS device plays out what it holds when it is closed at exit; ALSA drops it unless drained.
static void finish_device() {
    if (!pcm)
        return;
    if (part_len > 0) {
        memset(part_frame + part_len, 0, 4 - part_len);
        write_frames(part_frame, 1);
        part_len = 0;
    }
    snd_pcm_drain(pcm);
}

void t_play_music() {
    FILE *f = fopen(music_path, "rb");
    if (!f) {
        fprintf(stderr, "Could not open file\n");
        exit(1);
    }
    open_stream(f);
    open_device();
    for (;;) {
        ret = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &current_sec);
        if (ret == 0) {
            finish_device();
            ov_clear(&vf);
            exit(0);
        }
        // Pages went missing: the decoder has already picked up after the gap.
        if (ret == OV_HOLE)
            continue;
        if (ret < 0) {
            fprintf(stderr, "Could not decode file\n");
            exit(1);
        }
        write_chunk(buf, ret);
        bytes_written += ret;
    }
}

void t_init_player(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "Could not open file %s\n", path);
        exit(1);
    }
    open_stream(f);
    open_device();
}

// What the driver writes back into the copy, the setting it actually took, is dropped.
int t_ioctl(int request, int value) {
    int v = value;
    return ioctl(fd_dsp, (unsigned int)request, &v);
}

// Seconds played so far, times 0.0001. A device that cannot tell its delay counts as empty.
float stream_pos() {
    int delay = 0;
    if (pcm) {
        snd_pcm_sframes_t frames;
        if (snd_pcm_delay(pcm, &frames) == 0)
            delay = (int)frames * 4;
    } else if (ioctl(fd_dsp, SNDCTL_DSP_GETODELAY, &delay) < 0) {
        delay = 0;
    }
    printf("%d %d\n", bytes_written, delay);
    return (float)((double)(bytes_written - delay) * 0.0001 / 176400);
}
