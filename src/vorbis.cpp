// Music playback: the Ogg Vorbis tune decoded chunk by chunk into 16-bit PCM, made fit for what
// the sound device took, and written to it until the stream ends or the player is told to stop.
#include "vorbis.h"

#include "resample.h"
#include "sound.h"

#include <cstdio>
#include <cstdlib>
#include <sys/ioctl.h>

OggVorbis_File vf;
int fd_dsp = -1;
char buf[4096];
int current_sec;
int bytes_written;
int ret = 1;
const char *music_path = "yo.ogg";
int music_stop_fd = -1;

// The device asked for the demo's own format; what it took is what the samples are made for.
static const SoundDevice *device;
static int device_rate, device_channels;
// The format of the link being played, and whether the resampler stands between it and the
// device.
static long link_rate;
static int link_channels;
static bool converting;

static bool stream_open;

static void close_player(bool drop) {
    if (stream_open)
        ov_clear(&vf);
    stream_open = false;
    resample_end();
    converting = false;
    link_rate = 0;
    link_channels = 0;
    if (device)
        device->close(drop);
    device = nullptr;
}

int t_init_player(const char *path) {
    close_player(false);
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "Could not open file %s\n", path);
        return MUSIC_FAILED;
    }
    if (ov_open(f, &vf, nullptr, 0) < 0) {
        fprintf(stderr, "Input file is not a valid ogg file\n");
        fclose(f);
        return MUSIC_FAILED;
    }
    // From here on the decoder owns the file.
    stream_open = true;
    // libvorbisfile (1.3.7) opens a seekable chain whose first link is short past that link, at
    // the start of the second; a seek to the first sample puts it back.
    if (ov_seekable(&vf) && ov_streams(&vf) > 1)
        ov_pcm_seek(&vf, 0);
    device_rate = 44100;
    device_channels = 2;
    device = sound_open(&device_rate, &device_channels);
    if (!device) {
        close_player(false);
        return MUSIC_FAILED;
    }
    // A driver that answers nonsense is taken to have taken what it was asked.
    if (device_rate <= 0)
        device_rate = 44100;
    if (device_channels <= 0)
        device_channels = 2;
    return 0;
}

static int put(const char *p, size_t len) {
    if (len == 0)
        return SOUND_DONE;
    int r = device->write_all(p, len, music_stop_fd);
    if (r == SOUND_DONE)
        bytes_written += (int)len;
    return r;
}

// What the resampler still holds of the link that ends.
static int flush_link() {
    if (!converting)
        return SOUND_DONE;
    size_t len;
    const char *p = resample_flush(&len);
    return put(p, len);
}

// Each link of a chained stream may have a rate and channels of its own. A link the device
// takes as it is goes out untouched, byte for byte as decoded.
static int follow_link() {
    vorbis_info *vi = ov_info(&vf, current_sec);
    if (!vi || (vi->rate == link_rate && vi->channels == link_channels))
        return SOUND_DONE;
    int r = flush_link();
    if (r != SOUND_DONE)
        return r;
    link_rate = vi->rate;
    link_channels = vi->channels;
    // A rate this far from any sound card's would make minutes of samples out of each chunk.
    if (link_rate < 1000 || link_rate > 768000) {
        fprintf(stderr, "Could not play a stream at %ld Hz\n", link_rate);
        return SOUND_FAILED;
    }
    if (!resample_start((int)link_rate, link_channels, device_rate, device_channels)) {
        fprintf(stderr, "Could not convert %ld Hz to the sound device's %d Hz\n", link_rate,
                device_rate);
        return SOUND_FAILED;
    }
    converting = resample_needed();
    return SOUND_DONE;
}

static int play() {
    for (;;) {
        ret = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &current_sec);
        if (ret == 0)
            break;
        // Pages went missing: the decoder has already picked up after the gap.
        if (ret == OV_HOLE)
            continue;
        if (ret < 0) {
            fprintf(stderr, "Could not decode file\n");
            return MUSIC_FAILED;
        }
        int r = follow_link();
        if (r == SOUND_DONE) {
            if (converting) {
                size_t len;
                const char *p =
                    resample((const int16_t *)buf, (size_t)ret / 2 / link_channels, &len);
                r = put(p, len);
            } else {
                r = put(buf, (size_t)ret);
            }
        }
        if (r != SOUND_DONE)
            return r == SOUND_STOPPED ? MUSIC_STOPPED : MUSIC_FAILED;
    }
    int r = flush_link();
    if (r == SOUND_DONE)
        r = device->drain(music_stop_fd);
    if (r != SOUND_DONE)
        return r == SOUND_STOPPED ? MUSIC_STOPPED : MUSIC_FAILED;
    return MUSIC_PLAYED;
}

int t_play_stream() {
    if (!device)
        return MUSIC_FAILED;
    int r = play();
    close_player(r == MUSIC_STOPPED);
    return r;
}

int t_play_music() {
    if (t_init_player(music_path) != 0)
        return MUSIC_FAILED;
    return t_play_stream();
}

int t_ioctl(int request, int value) {
    return t_ioctl_get(request, &value);
}

int t_ioctl_get(int request, int *value) {
    return ioctl(fd_dsp, (unsigned int)request, value);
}

// Seconds played so far, times 0.0001. A device that cannot tell its delay counts as empty.
float stream_pos() {
    int delay = device ? device->delay() : 0;
    printf("%d %d\n", bytes_written, delay);
    return (float)((double)(bytes_written - delay) * 0.0001 / 176400);
}
