// Music playback: the Ogg Vorbis tune decoded chunk by chunk into 16-bit PCM, made fit for what
// the sound device took, and written to it until the stream ends or the player is told to stop.
#include "vorbis.h"

#include "message.h"
#include "resample.h"
#include "sound.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

OggVorbis_File vf;
int fd_dsp = -1;
char buf[4096];
int current_sec;
int bytes_written;
int ret = 1;
const char *music_path = "yo.ogg";
int music_stop_fd = -1;
int music_playing_fd = -1;

// The device asked for the demo's own format; what it took is what the samples are made for.
static const SoundDevice *device;
static int device_rate, device_channels;
// The format of the link being played, and whether the resampler stands between it and the
// device.
static long link_rate;
static int link_channels;
static bool converting;

static bool stream_open;
// Whether the device has shown anything queued since the stream was opened.
static bool delay_seen;

static void close_player(bool drop) {
    if (stream_open)
        ov_clear(&vf);
    stream_open = false;
    resample_end();
    converting = false;
    link_rate = 0;
    link_channels = 0;
    delay_seen = false;
    if (device)
        device->close(drop);
    device = nullptr;
}

int t_init_player(const char *path) {
    close_player(false);
    FILE *f = fopen(path, "rb");
    if (!f) {
        say_line("Could not open file %s", path);
        return MUSIC_FAILED;
    }
    if (ov_open(f, &vf, nullptr, 0) < 0) {
        say_line("Input file is not a valid ogg file");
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

static void close_playing_fd() {
    if (music_playing_fd < 0)
        return;
    close(music_playing_fd);
    music_playing_fd = -1;
}

// A reader that went away must not end the player by SIGPIPE: the record is then just lost.
static void send_playing_record(long long ms) {
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    ssize_t n;
    do {
        n = write(music_playing_fd, &ms, sizeof ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE) {
        struct timespec none = {0, 0};
        sigtimedwait(&pipe_only, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close_playing_fd();
}

// After each write: once the device has played a little (a twentieth of a second, so that a
// device taking its first block at once cannot pass for one that plays it), what it has played
// dates the first sample. A device that still holds nothing after the first few writes (16 KB)
// cannot tell.
static void tell_when_playing() {
    if (music_playing_fd < 0)
        return;
    long long queued = device->delay();
    long long frame_bytes = 2LL * device_channels;
    long long played = (bytes_written - queued) / frame_bytes;
    if (queued > 0)
        delay_seen = true;
    if (!delay_seen) {
        if (bytes_written >= 4 * (int)sizeof buf)
            close_playing_fd();
        return;
    }
    if (played * 20 < device_rate)
        return;
    long long now_us = monotonic_ns() / 1000;
    send_playing_record((now_us - played * 1000000 / device_rate) / 1000);
}

static int put(const char *p, size_t len) {
    if (len == 0)
        return SOUND_DONE;
    int r = device->write_all(p, len, music_stop_fd);
    if (r == SOUND_DONE) {
        bytes_written += (int)len;
        tell_when_playing();
    }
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
        say_line("Could not play a stream at %ld Hz", link_rate);
        return SOUND_FAILED;
    }
    if (!resample_start((int)link_rate, link_channels, device_rate, device_channels)) {
        say_line("Could not convert %ld Hz to the sound device's %d Hz", link_rate, device_rate);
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
            say_line("Could not decode file");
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
    int r = t_init_player(music_path) != 0 ? MUSIC_FAILED : t_play_stream();
    close_playing_fd();
    return r;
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
