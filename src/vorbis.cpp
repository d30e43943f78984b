// SPDX-License-Identifier: MIT
// Music playback: the Ogg Vorbis tune decoded chunk by chunk into 16-bit PCM, made fit for what
// the sound device took, written to it until the stream (or the span) ends or the player is told
// to stop, and kept in step with the demo clock when there is one to follow.
#include "vorbis.h"

#include "message.h"
#include "resample.h"
#include "sound.h"
#include "tune_file.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

OggVorbis_File vf;
char buf[4096];
int current_sec;
long long bytes_written;
int ret = 1;
const char *music_path = "yo.ogg";
int music_stop_fd = -1;
int music_playing_fd = -1;
int (*music_control)(int fd);

// The device asked for the demo's own format; what it took is what the samples are made for.
static const SoundDevice *device;
static int device_rate, device_channels;
// The format of the link being played, and whether the resampler stands between it and the
// device (at a variable rate: `variable`).
static long link_rate;
static int link_channels;
static bool converting, variable;

static bool stream_open;
// Whether the device has shown anything queued since the stream was opened.
static bool delay_seen;

// Where decoding stands: the tune time at which the current link began, and the frames decoded
// of it so far. The next frame to decode is at link_start_ms + link_frame / link_rate.
static double link_start_ms;
static long long link_frame;
static int position_link;
// Set by a seek, which has put link_start_ms and link_frame where the next read comes from.
static bool positioned;
// Where the span ends, in tune ms; -1: at the end of the tune.
static long long span_end_ms = -1;
static long long span_from_ms;

// The clock followed: tune position p sounds at CLOCK_MONOTONIC origin_ms + p. While paused the
// position held_ms is held. clock_moved: jump to where the clock says before the next chunk.
static bool following, paused, clock_moved, reload_asked;
static double origin_ms, held_ms;
// What the drift loop has learnt: the error (card ahead of the clock, in seconds) smoothed, its
// integral, when it was last measured, and how many measurements in a row were too far off.
static double error_s, error_sum, measured_ms, jumped_ms;
// Since when the smoothed error has been past 10 ms while the samples still go out untouched; -1
// while it is not.
static double outside_since = -1;
static int far_off;
// Whether the player may have to follow a clock in this play: then links at another rate than the
// device's are converted at a variable rate from the start.
static bool may_follow;

static bool stop_check(int fd) {
    return !music_control || music_control(fd) == MUSIC_STOPPED;
}

static TuneFile tune_file;
// A rebuilt tune, opened on its own first.
static TuneFile probe_file;

static void close_player(bool drop) {
    if (stream_open)
        ov_clear(&vf);
    stream_open = false;
    resample_end();
    converting = variable = false;
    link_rate = 0;
    link_channels = 0;
    delay_seen = false;
    if (device)
        device->close(drop);
    device = nullptr;
}

int t_init_player(const char *path) {
    close_player(false);
    sound_set_stop_check(stop_check);
    bytes_written = 0;
    link_start_ms = 0;
    link_frame = 0;
    position_link = 0;
    positioned = false;
    error_s = error_sum = 0;
    outside_since = -1;
    far_off = 0;
    measured_ms = jumped_ms = monotonic_ms();
    int r = open_tune(path, &vf, &tune_file);
    if (r != 0)
        return r;
    // From here on the decoder owns the file.
    stream_open = true;
    device_rate = 44100;
    device_channels = 2;
    int opened;
    device = sound_open(&device_rate, &device_channels, music_stop_fd, &opened);
    if (!device) {
        close_player(false);
        return opened == SOUND_STOPPED  ? MUSIC_STOPPED
               : opened == SOUND_ABSENT ? MUSIC_SILENT
                                        : MUSIC_FAILED;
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
// cannot tell. The clock that starts at that sample is the one the sound then keeps to.
static void tell_when_playing(long long queued) {
    if (music_playing_fd < 0)
        return;
    long long frame_bytes = 2LL * device_channels;
    long long played = (bytes_written - queued) / frame_bytes;
    if (!delay_seen) {
        if (bytes_written >= 4 * (long long)sizeof buf)
            close_playing_fd();
        return;
    }
    if (played * 20 < device_rate)
        return;
    double first = monotonic_ms() - played * 1000.0 / device_rate;
    send_playing_record((long long)std::floor(first));
    if (!following) {
        following = true;
        paused = false;
        origin_ms = first - (double)span_from_ms;
    }
}

// The tune time of the next frame to decode.
static double decode_ms() {
    return link_start_ms + (link_rate > 0 ? link_frame * 1000.0 / link_rate : 0);
}

// Each link of a chained stream may have a rate and channels of its own. A link the device
// takes as it is goes out untouched, byte for byte as decoded, unless the drift loop needs the
// variable rate.
static int start_converting(bool want_variable) {
    if (!resample_start((int)link_rate, link_channels, device_rate, device_channels,
                        want_variable)) {
        say_line("Could not convert %ld Hz to the sound device's %d Hz", link_rate, device_rate);
        return SOUND_FAILED;
    }
    converting = resample_needed();
    variable = want_variable;
    return SOUND_DONE;
}

static int put(const char *p, size_t len) {
    if (len == 0)
        return SOUND_DONE;
    int r = device->write_all(p, len, music_stop_fd);
    if (r == SOUND_DONE) {
        bytes_written += (long long)len;
        // The delay is asked only where something needs it: a plain play is writes alone.
        if (music_playing_fd >= 0 || following) {
            long long queued = device->delay();
            if (queued > 0)
                delay_seen = true;
            tell_when_playing(queued);
        }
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

static int follow_link() {
    vorbis_info *vi = ov_info(&vf, current_sec);
    if (!vi)
        return SOUND_DONE;
    bool new_link = current_sec != position_link;
    if (!new_link && vi->rate == link_rate && vi->channels == link_channels)
        return SOUND_DONE;
    if (link_rate > 0 && !positioned) {
        link_start_ms = decode_ms();
        link_frame = 0;
    }
    positioned = false;
    position_link = current_sec;
    if (vi->rate == link_rate && vi->channels == link_channels)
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
    return start_converting(variable || (may_follow && link_rate != device_rate));
}

// Puts the decoder at tune time `ms` (clamped to the tune): sample-exact where the file can
// seek, by decoding and dropping where it cannot (only forwards). False past the end.
static bool seek_to(double ms) {
    if (ms < 0)
        ms = 0;
    if (ov_seekable(&vf)) {
        int links = ov_streams(&vf);
        double start = 0;
        ogg_int64_t pcm = 0;
        for (int i = 0; i < links; i++) {
            vorbis_info *vi = ov_info(&vf, i);
            double length = ov_time_total(&vf, i) * 1000;
            ogg_int64_t frames = ov_pcm_total(&vf, i);
            if (!vi || frames < 0)
                return false;
            if (ms < start + length || i == links - 1) {
                long long frame = (long long)std::floor((ms - start) * vi->rate / 1000 + 1e-7);
                if (frame >= frames)
                    return false;
                if (ov_pcm_seek(&vf, pcm + frame) != 0)
                    return false;
                resample_clear();
                link_start_ms = start;
                link_frame = frame;
                position_link = i;
                positioned = true;
                // The link's own format comes with its first read.
                return true;
            }
            start += length;
            pcm += frames;
        }
        return false;
    }
    while (decode_ms() + 0.5e-3 < ms) {
        long want = (long)sizeof buf;
        if (link_rate > 0) {
            long long left = (long long)std::floor((ms - decode_ms()) * link_rate / 1000 + 1e-7);
            want = (long)std::min<long long>(want, left * 2 * link_channels);
            if (want <= 0)
                break;
        }
        ret = ov_read(&vf, buf, (int)want, 0, 2, 1, &current_sec);
        if (ret == OV_HOLE)
            continue;
        if (ret <= 0)
            return false;
        if (follow_link() != SOUND_DONE)
            return false;
        link_frame += ret / 2 / link_channels;
    }
    return true;
}

// Where the clock says the card should be now, in tune ms.
static double clock_ms(double now) {
    return paused ? held_ms : now - origin_ms;
}

// The tune time the card is playing now: what was sent, less what the device and the resampler
// still hold.
static double card_ms() {
    double queued = (double)device->delay() / (2.0 * device_channels);
    double held = converting ? resample_delay() : 0;
    return decode_ms() - (queued + held) * 1000 / device_rate;
}

// Puts the decoder where the clock will be when the next frame written is heard, after what the
// device holds now.
static bool jump_to_clock() {
    double now = monotonic_ms();
    double queued_ms = (double)device->delay() / (2.0 * device_channels) * 1000 / device_rate;
    error_s = 0;
    far_off = 0;
    measured_ms = jumped_ms = now;
    return seek_to(clock_ms(now) + queued_ms);
}

// Past this the card is out of step. A drifting card never gets there (the bending below takes it
// up well inside it), so what stays there is a stall's residue, which the decoder jumps over: bent
// back at 1 %, 70 ms would take seven seconds. The smoothed error decides, so that a device whose
// delay jitters by a period cannot make it jump.
static const double out_of_step_s = 0.030;

// The drift loop, after each write: the card's position against the clock. Far off (a stall, a
// suspended server, a clock that jumped) the decoder jumps; close, the rate is bent by at most 1 %
// (a sixth of a semitone, spread over each change) until the two agree. A card that keeps to the
// clock within 10 ms gets the decoder's samples untouched.
static int keep_in_step() {
    if (!following || paused || !delay_seen)
        return SOUND_DONE;
    double now = monotonic_ms();
    double error = (card_ms() - clock_ms(now)) / 1000;
    double dt = std::min(0.25, std::max(0.0, (now - measured_ms) / 1000));
    measured_ms = now;
    // At most two jumps a second, so that a device whose delay is wrong cannot make it stutter. A
    // second jump may be needed: a server that was stopped can drop what it held just after the
    // first.
    bool may_jump = now - jumped_ms > 500;
    // Three in a row, so that one odd reading of the delay cannot make it jump.
    if (std::fabs(error) > 0.1) {
        if (++far_off >= 3 && may_jump)
            clock_moved = true;
        return SOUND_DONE;
    }
    far_off = 0;
    error_s += (error - error_s) * std::min(1.0, dt / 0.3);
    if (std::fabs(error_s) > out_of_step_s && may_jump) {
        clock_moved = true;
        return SOUND_DONE;
    }
    if (!variable) {
        // Half a second past 10 ms: a reader of the card that lags for a moment (a busy
        // machine) is not a card whose clock is off.
        if (std::fabs(error_s) < 0.010) {
            outside_since = -1;
            return SOUND_DONE;
        }
        if (outside_since < 0)
            outside_since = now;
        if (now - outside_since < 500)
            return SOUND_DONE;
        // The switch comes between two chunks, where a link at the device's own rate holds
        // nothing back.
        int r = flush_link();
        if (r == SOUND_DONE)
            r = start_converting(true);
        if (r != SOUND_DONE)
            return r;
    }
    const double kp = 0.5, ki = 0.06;
    error_sum = std::max(-0.15, std::min(0.15, error_sum + error_s * dt));
    double speed = 1 - (kp * error_s + ki * error_sum);
    resample_speed(std::max(0.99, std::min(1.01, speed)));
    return SOUND_DONE;
}

// While paused nothing is written: the player waits for the next record.
static int wait_for_record() {
    if (music_stop_fd < 0) {
        paused = false;
        return SOUND_DONE;
    }
    struct pollfd p = {music_stop_fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, -1);
    } while (n < 0 && errno == EINTR);
    return n < 0 || stop_check(music_stop_fd) ? SOUND_STOPPED : SOUND_DONE;
}

// A rebuilt tune: opened first on its own, so that one that does not open leaves the old one
// playing; then the decoder goes on from the same tune time.
static int reload() {
    reload_asked = false;
    OggVorbis_File probe;
    int r = open_tune(music_path, &probe, &probe_file);
    if (r == MUSIC_STOPPED)
        return SOUND_STOPPED;
    if (r != 0)
        return SOUND_DONE;
    ov_clear(&probe);
    double at = decode_ms() - (converting ? resample_delay() * 1000 / device_rate : 0);
    ov_clear(&vf);
    stream_open = false;
    r = open_tune(music_path, &vf, &tune_file);
    if (r != 0)
        return r == MUSIC_STOPPED ? SOUND_STOPPED : SOUND_FAILED;
    stream_open = true;
    link_start_ms = 0;
    link_frame = 0;
    position_link = 0;
    positioned = false;
    if (following)
        clock_moved = true;
    else if (!seek_to(at))
        span_end_ms = 0; // the new tune is shorter: it is over
    return SOUND_DONE;
}

static int as_music(int r) {
    return r == SOUND_STOPPED ? MUSIC_STOPPED : MUSIC_FAILED;
}

// How many bytes of a read of `got` bytes still fall inside the span.
static long in_span(long got) {
    if (span_end_ms < 0 || link_rate <= 0)
        return got;
    long long end = (long long)std::floor((span_end_ms - link_start_ms) * link_rate / 1000 + 1e-7);
    long long left = (end - link_frame) * 2 * link_channels;
    return left < got ? (long)std::max(0LL, left) : got;
}

int music_loop;

// At the span's end, with music_loop: back to its start without a gap, the clock followed moved
// back by the span with it, so the card stays in step.
static bool loop_again() {
    if (!music_loop || span_end_ms <= span_from_ms || !seek_to((double)span_from_ms))
        return false;
    if (following)
        origin_ms += (double)(span_end_ms - span_from_ms);
    return true;
}

static int play() {
    // The clock went past the end of the tune: nothing more to play unless it comes back.
    bool past_end = false;
    for (;;) {
        int r = reload_asked ? reload() : SOUND_DONE;
        if (r != SOUND_DONE)
            return as_music(r);
        if (clock_moved) {
            clock_moved = false;
            past_end = !jump_to_clock();
        }
        if (paused) {
            r = wait_for_record();
            if (r != SOUND_DONE)
                return as_music(r);
            continue;
        }
        if (past_end || (span_end_ms >= 0 && decode_ms() >= (double)span_end_ms)) {
            past_end = false;
            if (loop_again())
                continue;
            break;
        }
        ret = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &current_sec);
        if (ret == 0) {
            if (tune_file.stopped)
                return MUSIC_STOPPED;
            break;
        }
        // Pages went missing: the decoder has already picked up after the gap.
        if (ret == OV_HOLE)
            continue;
        if (ret < 0) {
            if (tune_file.stopped)
                return MUSIC_STOPPED;
            say_line("Could not decode %s: %s", music_path, decoder_error(tune_file, ret));
            return MUSIC_FAILED;
        }
        r = follow_link();
        long len = r == SOUND_DONE ? in_span(ret) : 0;
        if (r == SOUND_DONE && len > 0) {
            link_frame += len / 2 / link_channels;
            if (converting) {
                size_t out;
                const char *p =
                    resample((const int16_t *)buf, (size_t)len / 2 / link_channels, &out);
                r = put(p, out);
            } else {
                r = put(buf, (size_t)len);
            }
        }
        if (r == SOUND_DONE)
            r = keep_in_step();
        if (r != SOUND_DONE)
            return as_music(r);
        if (len < ret) {
            if (loop_again())
                continue;
            break;
        }
    }
    int r = flush_link();
    if (r == SOUND_DONE)
        r = device->drain(music_stop_fd);
    if (r != SOUND_DONE)
        return as_music(r);
    return MUSIC_PLAYED;
}

int t_play_stream() {
    if (!device)
        return MUSIC_FAILED;
    may_follow = following || music_playing_fd >= 0;
    int r = play();
    close_player(r == MUSIC_STOPPED);
    span_end_ms = -1;
    span_from_ms = 0;
    return r;
}

int t_play_span(long long from_ms, long long to_ms) {
    int r = t_init_player(music_path);
    if (r == 0) {
        span_from_ms = from_ms > 0 ? from_ms : 0;
        span_end_ms = to_ms;
        if (span_from_ms > 0 && !seek_to((double)span_from_ms))
            span_end_ms = 0; // past the end: nothing to play
        r = t_play_stream();
    }
    close_playing_fd();
    return r;
}

int t_play_music() {
    return t_play_span(0, -1);
}

void t_follow_clock(long long origin_monotonic_ms, int is_paused) {
    double origin = (double)origin_monotonic_ms;
    bool now_paused = is_paused != 0;
    // The same clock again (a record that only repeats it) moves nothing.
    if (following && !now_paused && !paused && std::fabs(origin - origin_ms) < 1)
        return;
    if (now_paused)
        held_ms = monotonic_ms() - origin;
    following = true;
    paused = now_paused;
    origin_ms = origin;
    clock_moved = true;
}

void t_reload_tune() {
    reload_asked = true;
}

// Seconds played so far, times 0.0001. A device that cannot tell its delay counts as empty.
float stream_pos() {
    long long delay = device ? device->delay() : 0;
    printf("%lld %lld\n", bytes_written, delay);
    return (float)((double)(bytes_written - delay) * 0.0001 / 176400);
}
