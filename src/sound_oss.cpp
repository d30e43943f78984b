// SPDX-License-Identifier: MIT
// The OSS sound device: a character device opened write-only and blocking, set up with three
// ioctls, fed by plain writes that the card's rate holds back. Owns fd_dsp.
#include "sound.h"
#include "sound_oss.h"

#include <fcntl.h>
#include <linux/soundcard.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int fd_dsp = -1;
// Where it was opened, for reading out a FIFO that stands in for the card.
static std::string dsp_path;

int t_ioctl(int request, int value) {
    return t_ioctl_get(request, &value);
}

int t_ioctl_get(int request, int *value) {
    return ioctl(fd_dsp, (unsigned int)request, value);
}

// The settings come in this order because some drivers take a rate only for the format they
// have at the time; whatever the driver answers is what the samples are made for.
// What a path that is no device node is, for the line that refuses it.
static const char *file_kind(mode_t mode) {
    if (S_ISREG(mode))
        return "a regular file, which wav:PATH or raw:PATH write into";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a device";
}

static int oss_open(const char *path, int *rate, int *channels, int stop_fd) {
    // A FIFO standing in for the card would wait in a blocking open until someone reads it,
    // perhaps never. Nothing is created or truncated: a path that turns out not to be a sound
    // device is left as it was.
    int r = sound_open_fd(path, O_CLOEXEC, stop_fd, &fd_dsp);
    if (r != SOUND_DONE) {
        fd_dsp = -1;
        return r;
    }
    dsp_path = path;
    struct stat st;
    if (fstat(fd_dsp, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
        static std::string why;
        why = std::string("it is ") + file_kind(st.st_mode);
        sound_open_failed(why.c_str());
        close(fd_dsp);
        fd_dsp = -1;
        return SOUND_FAILED;
    }
    int format = AFMT_S16_LE;
    t_ioctl_get((int)SNDCTL_DSP_SPEED, rate);
    t_ioctl_get((int)SNDCTL_DSP_CHANNELS, channels);
    t_ioctl_get((int)SNDCTL_DSP_SETFMT, &format);
    return SOUND_DONE;
}

static int oss_write_all(const char *p, size_t len, int stop_fd) {
    return sound_write_fd(fd_dsp, p, len, stop_fd);
}

// An OSS device plays out what it holds when it is closed.
static int oss_drain(int stop_fd) {
    return sound_wait(-1, stop_fd);
}

// A FIFO standing in for the card (a recorder reading at the card's rate) knows no OSS ioctl;
// what it holds is then what has not been played.
static long long oss_delay() {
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

// SNDCTL_DSP_RESET (OSS 4's HALT) stops the card at once and empties its buffer; the next write
// starts it again. A FIFO standing in for the card is read out.
static long long oss_drop() {
    if (fd_dsp < 0)
        return -1;
    int held = 0;
    if (ioctl(fd_dsp, SNDCTL_DSP_GETODELAY, &held) == 0 &&
        ioctl(fd_dsp, SNDCTL_DSP_RESET, nullptr) == 0)
        return held;
    return sound_drop_fifo(fd_dsp, dsp_path.c_str());
}

SOUND_BACKEND(oss) = {"oss",     "OSS device %s", "/dev/dsp", oss_open, oss_write_all,
                      oss_drain, oss_delay,       oss_close,  oss_drop};
