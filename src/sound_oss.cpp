// The OSS sound device: a character device opened write-only and blocking, set up with three
// ioctls, fed by plain writes that the card's rate holds back.
#include "sound.h"
#include "vorbis.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/soundcard.h>
#include <sys/ioctl.h>
#include <unistd.h>

const char *device_path = "/dev/dsp";

// The settings come in this order because some drivers take a rate only for the format they
// have at the time; whatever the driver answers is what the samples are made for.
static bool oss_open(const char *path, int *rate, int *channels) {
    fd_dsp = open(path, O_WRONLY);
    if (fd_dsp < 0)
        return false;
    int format = AFMT_S16_LE;
    t_ioctl_get((int)SNDCTL_DSP_SPEED, rate);
    t_ioctl_get((int)SNDCTL_DSP_CHANNELS, channels);
    t_ioctl_get((int)SNDCTL_DSP_SETFMT, &format);
    return true;
}

// A write cut short by a signal or a terminal-like device goes on with the rest. The wait comes
// before each write so that a device that stopped taking samples cannot hold the player past its
// stop.
static int oss_write_all(const char *p, size_t len, int stop_fd) {
    while (len > 0) {
        if (sound_wait(fd_dsp, stop_fd) == SOUND_STOPPED)
            return SOUND_STOPPED;
        ssize_t n = write(fd_dsp, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return sound_failed(strerror(errno));
        if (n == 0)
            return sound_failed("it took no samples");
        p += n;
        len -= (size_t)n;
    }
    return SOUND_DONE;
}

// An OSS device plays out what it holds when it is closed.
static int oss_drain(int stop_fd) {
    return sound_wait(-1, stop_fd);
}

// A FIFO standing in for the card (a recorder reading at the card's rate) knows no OSS ioctl;
// what it holds is then what has not been played.
static int oss_delay() {
    int delay = 0;
    if (ioctl(fd_dsp, SNDCTL_DSP_GETODELAY, &delay) < 0 && ioctl(fd_dsp, FIONREAD, &delay) < 0)
        return 0;
    return delay;
}

static void oss_close(bool drop) {
    if (fd_dsp < 0)
        return;
    if (drop)
        ioctl(fd_dsp, SNDCTL_DSP_RESET, nullptr);
    close(fd_dsp);
    fd_dsp = -1;
}

const SoundDevice sound_oss = {"oss",         "OSS device %s", &device_path, oss_open,
                               oss_write_all, oss_drain,       oss_delay,    oss_close};
