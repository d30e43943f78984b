// SPDX-License-Identifier: MIT
// The tune as the decoder reads it: owns the reader under libvorbisfile (its junk limits and its
// stop), the opening of a tune for the player, and the tune's length for whoever needs its end.
#include "tune_file.h"

#include "message.h"
#include "vorbis.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

// The tune as the decoder reads it, through a reader that keeps its cost in proportion to the
// file: libvorbisfile looks for the last page of a seekable file by reading backwards from its
// end, over a span that grows by 64 KB each time and is read whole each time, so bytes that are
// not Ogg at the end (a short tune followed by gigabytes of zeros, or of fake pages) would cost
// the square of their length. A run of bytes without any page's capture pattern is refused past
// kJunkLimit, and so is reading more than a few times the file while opening it.
static const long long kJunkLimit = 16LL << 20;

static bool has_capture(const char *p, size_t n, long long *after) {
    bool found = false;
    for (const char *at = p; (at = (const char *)memmem(at, n - (size_t)(at - p), "OggS", 4));
         at++) {
        found = true;
        *after = (long long)(n - (size_t)(at - p));
    }
    return found;
}

static bool stop_asked(const TuneFile *t) {
    if (t->stop_fd < 0)
        return false;
    struct pollfd p = {t->stop_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (!t->control || t->control(t->stop_fd) == MUSIC_STOPPED);
}

static size_t tune_read(void *ptr, size_t size, size_t count, void *source) {
    TuneFile *t = (TuneFile *)source;
    if (t->refused || t->stopped) {
        errno = EIO;
        return 0;
    }
    if (t->read_total >= t->next_look) {
        t->next_look = t->read_total + (1 << 20);
        if (stop_asked(t)) {
            t->stopped = true;
            errno = EINTR;
            return 0;
        }
    }
    ssize_t n;
    do {
        n = read(t->fd, ptr, size * count);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return 0;
    t->read_total += n;
    // The pattern may straddle two reads.
    char joint[6];
    memcpy(joint, t->tail, 3);
    memcpy(joint + 3, ptr, n < 3 ? (size_t)n : 3);
    long long after = 0;
    if (has_capture((const char *)ptr, (size_t)n, &after))
        t->since_page = after;
    else if (has_capture(joint, 3 + (n < 3 ? (size_t)n : 3), &after))
        t->since_page = n;
    else
        t->since_page += n;
    for (int i = 0; i < 3 && i < n; i++)
        t->tail[i] = ((const char *)ptr)[n - (n < 3 ? n : 3) + i];
    if (t->since_page > kJunkLimit)
        t->refused = "16 MB without an Ogg page";
    else if (t->budget >= 0 && t->read_total > t->budget)
        t->refused = "its last page cannot be found";
    return (size_t)n / size;
}

static int tune_seek(void *source, ogg_int64_t offset, int whence) {
    TuneFile *t = (TuneFile *)source;
    if (t->size == 0)
        return -1;
    return lseek(t->fd, (off_t)offset, whence) < 0 ? -1 : 0;
}

static int tune_close(void *source) {
    TuneFile *t = (TuneFile *)source;
    int r = close(t->fd);
    t->fd = -1;
    return r;
}

static long tune_tell(void *source) {
    return (long)lseek(((TuneFile *)source)->fd, 0, SEEK_CUR);
}

static const ov_callbacks tune_callbacks = {tune_read, tune_seek, tune_close, tune_tell};

const char *decoder_error(const TuneFile &file, int code) {
    switch (code) {
    case OV_EREAD:
        return file.refused ? file.refused : "a read failed";
    case OV_ENOTVORBIS:
        return "not Vorbis data";
    case OV_EBADHEADER:
        return "a bad Vorbis header";
    case OV_EVERSION:
        return "a Vorbis version it does not know";
    case OV_EBADLINK:
        return "a broken link in the chain";
    case OV_EIMPL:
        return "a feature it does not implement";
    default:
        return "the stream is damaged";
    }
}

// Why a tune did not open, for the one line its caller says.
enum Refusal { NOT_REFUSED, CANNOT_OPEN, NOT_REGULAR, JUNK, NOT_A_TUNE };

// Opens `path` into *into, read through *file, which is set up afresh with the stop given: 0,
// MUSIC_STOPPED, or MUSIC_FAILED with the reason in *why. `regular_only`: the open itself does
// not wait (a FIFO nobody writes), and anything but a regular file is refused.
static int open_into(const char *path, OggVorbis_File *into, TuneFile *file, int stop_fd,
                     int (*control)(int), bool regular_only, Refusal *why) {
    *why = NOT_REFUSED;
    int fd = open(path, O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
    if (fd < 0) {
        *why = CANNOT_OPEN;
        return MUSIC_FAILED;
    }
    *file = TuneFile();
    file->fd = fd;
    file->stop_fd = stop_fd;
    file->control = control;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        file->size = st.st_size;
        // Opening reads the headers and bisects for the links' ends: a few times the file at most.
        file->budget = 4 * st.st_size + (8LL << 20);
    } else if (regular_only) {
        close(fd);
        *why = NOT_REGULAR;
        return MUSIC_FAILED;
    }
    int r = ov_open_callbacks(file, into, nullptr, 0, tune_callbacks);
    if (r < 0) {
        int code = file->stopped ? MUSIC_STOPPED : MUSIC_FAILED;
        if (code == MUSIC_FAILED)
            *why = file->refused ? JUNK : NOT_A_TUNE;
        close(fd);
        return code;
    }
    // Playing reads the file once; the junk limit stays.
    file->budget = -1;
    // libvorbisfile (1.3.7) opens a seekable chain whose first link is short past that link, at
    // the start of the second; a seek to the first sample puts it back.
    if (ov_seekable(into) && ov_streams(into) > 1)
        ov_pcm_seek(into, 0);
    return 0;
}

// What a file that does not open as a tune is, by its first page: an Ogg Opus file is a tune
// the player cannot play, not a broken one.
static const char *not_a_tune(const char *path) {
    char head[36] = {0};
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    ssize_t n = fd >= 0 ? pread(fd, head, sizeof head, 0) : -1;
    if (fd >= 0)
        close(fd);
    if (n == (ssize_t)sizeof head && memcmp(head, "OggS", 4) == 0 &&
        memcmp(head + 28, "OpusHead", 8) == 0)
        return "an Ogg Opus file: the player plays Ogg Vorbis";
    return "not a valid Ogg Vorbis file";
}

int open_tune(const char *path, OggVorbis_File *into, TuneFile *file) {
    Refusal why;
    int r = open_into(path, into, file, music_stop_fd, music_control, false, &why);
    if (why == CANNOT_OPEN)
        say_line("Could not open the tune %s: %s", path, strerror(errno));
    else if (why == JUNK)
        say_line("Could not play %s: %s", path, file->refused);
    else if (why == NOT_A_TUNE)
        say_line("Could not play %s: %s", path, not_a_tune(path));
    return r;
}

long long tune_length_ms(const char *path, int stop_fd, const char **why) {
    OggVorbis_File tune;
    TuneFile file;
    Refusal refusal;
    int r = open_into(path, &tune, &file, stop_fd, nullptr, true, &refusal);
    if (r == MUSIC_STOPPED)
        return TUNE_LENGTH_STOPPED;
    const char *cause = refusal == CANNOT_OPEN   ? strerror(errno)
                        : refusal == NOT_REGULAR ? "not a regular file"
                        : refusal == JUNK        ? file.refused
                                                 : "not a tune it can play";
    long long ms = -1;
    if (r == 0) {
        double seconds = ov_time_total(&tune, -1);
        ov_clear(&tune);
        if (seconds > 0)
            ms = (long long)floor(seconds * 1000);
        cause = "a tune without a length";
    }
    if (why)
        *why = ms < 0 ? cause : nullptr;
    return ms;
}

// The learning thread's record: the path to learn, the pipe that asks it (a byte: learn again,
// which also stops a learning under way), and the answers, counted so that each is taken once.
static struct {
    std::atomic<const char *> path{nullptr};
    int ask[2] = {-1, -1};
    std::atomic<long long> length{-1};
    std::atomic<unsigned> answers{0};
    unsigned taken = 0;
} learner;

static void *learn_lengths(void *) {
    for (;;) {
        struct pollfd p = {learner.ask[0], POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR)
            return nullptr;
        char drained[64];
        while (read(learner.ask[0], drained, sizeof drained) > 0)
            ;
        long long ms = tune_length_ms(learner.path.load(), learner.ask[0], nullptr);
        if (ms == TUNE_LENGTH_STOPPED)
            continue;
        learner.length = ms;
        learner.answers++;
    }
}

int tune_length_learn(const char *path) {
    learner.path = path;
    if (learner.ask[0] < 0) {
        if (pipe2(learner.ask, O_CLOEXEC | O_NONBLOCK) != 0)
            return 0;
        // Signals stay the main thread's, whose waits they must cut short.
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        pthread_t thread;
        int made = pthread_create(&thread, nullptr, learn_lengths, nullptr);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (made != 0) {
            close(learner.ask[0]);
            close(learner.ask[1]);
            learner.ask[0] = learner.ask[1] = -1;
            return 0;
        }
        pthread_detach(thread);
    }
    char b = 1;
    return write(learner.ask[1], &b, 1) == 1 || errno == EAGAIN;
}

int tune_length_learnt(long long *ms) {
    unsigned answers = learner.answers;
    if (answers == learner.taken)
        return 0;
    learner.taken = answers;
    *ms = learner.length;
    return 1;
}
