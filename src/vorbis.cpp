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

// The player's own state, one record for the whole module.
struct Player {
    // The device asked for the demo's own format; what it took is what the samples are made for.
    const SoundDevice *device = nullptr;
    int device_rate = 0, device_channels = 0;
    // The format of the link being played, and whether the resampler stands between it and the
    // device (at a variable rate: `variable`).
    long link_rate = 0;
    int link_channels = 0;
    bool converting = false, variable = false;

    bool stream_open = false;
    // Whether the device has shown anything queued since the stream was opened.
    bool delay_seen = false;

    // Where decoding stands: the tune time at which the current link began, and the frames
    // decoded of it so far. The next frame to decode is at link_start_ms + link_frame / link_rate.
    double link_start_ms = 0;
    long long link_frame = 0;
    int position_link = 0;
    // Set by a seek, which has put link_start_ms and link_frame where the next read comes from.
    bool positioned = false;
    // Where the span ends, in tune ms; -1: at the end of the tune.
    long long span_end_ms = -1;
    long long span_from_ms = 0;

    // The clock followed: tune position p sounds at CLOCK_MONOTONIC origin_ms + p. While paused
    // the position held_ms is held. clock_moved: jump to where the clock says before the next
    // chunk.
    bool following = false, paused = false, clock_moved = false, reload_asked = false;
    double origin_ms = 0, held_ms = 0;
    // What the drift loop has learnt: the error (card ahead of the clock, in seconds) smoothed,
    // its integral, when it was last measured, and when the decoder last jumped.
    double error_s = 0, error_sum = 0, measured_ms = 0, jumped_ms = 0;
    // Since when the smoothed error has been past 10 ms while the samples still go out untouched;
    // -1 while it is not.
    double outside_since = -1;
    // How many measurements in a row were too far off.
    int far_off = 0;
    // Whether the player may have to follow a clock in this play: then links at another rate than
    // the device's are converted at a variable rate from the start.
    bool may_follow = false;

    // What the device has shown of itself: the first write's time, and whether it has taken
    // samples faster than it can have played them (a file, a FIFO read at once, ALSA's file or
    // null output). Only a device that tells what it holds and plays at its rate is followed;
    // any other is fed no faster than the clock runs, and never made to jump by it.
    double first_write_ms = -1;
    // Where tune position 0 would sound on a card that started at the first write.
    double own_origin_ms = 0;
    bool at_once = false;
    // Bytes written that the device dropped unplayed.
    long long dropped_bytes = 0;
    // A pause asked for, not yet carried out: what the device holds is dropped.
    bool pause_asked = false;
    // The drift loop's call to put the decoder where the clock is (a stall's residue), as
    // against clock_moved, a move that the user asked for.
    bool out_of_step = false;
    // The span's first and later clock records, for telling a loop's own record from a seek.
    // The decoder has reached the span's end.
    bool span_reached = false;
    // Whether the end of the tune's file has been looked at.
    bool end_checked = false;

    // The tune as the decoder reads it, and a rebuilt tune, opened on its own first.
    TuneFile tune_file, probe_file;
};
static Player pl;

static bool stop_check(int fd) {
    return !music_control || music_control(fd) == MUSIC_STOPPED;
}

static void close_player(bool drop) {
    if (pl.stream_open)
        ov_clear(&vf);
    pl.stream_open = false;
    resample_end();
    pl.converting = pl.variable = false;
    pl.link_rate = 0;
    pl.link_channels = 0;
    pl.delay_seen = false;
    if (pl.device)
        pl.device->close(drop);
    pl.device = nullptr;
}

int t_init_player(const char *path) {
    close_player(false);
    sound_set_stop_check(stop_check);
    bytes_written = 0;
    pl.link_start_ms = 0;
    pl.link_frame = 0;
    pl.position_link = 0;
    pl.positioned = false;
    pl.error_s = pl.error_sum = 0;
    pl.outside_since = -1;
    pl.far_off = 0;
    pl.measured_ms = pl.jumped_ms = monotonic_ms();
    pl.first_write_ms = -1;
    pl.at_once = false;
    pl.dropped_bytes = 0;
    pl.pause_asked = pl.out_of_step = pl.span_reached = pl.end_checked = false;
    int r = open_tune(path, &vf, &pl.tune_file);
    if (r != 0)
        return r;
    // From here on the decoder owns the file.
    pl.stream_open = true;
    pl.device_rate = 44100;
    pl.device_channels = 2;
    int opened;
    pl.device = sound_open(&pl.device_rate, &pl.device_channels, music_stop_fd, &opened);
    if (!pl.device) {
        close_player(false);
        return opened == SOUND_STOPPED  ? MUSIC_STOPPED
               : opened == SOUND_ABSENT ? MUSIC_SILENT
                                        : MUSIC_FAILED;
    }
    // A driver that answers nonsense is taken to have taken what it was asked.
    if (pl.device_rate <= 0)
        pl.device_rate = 44100;
    if (pl.device_channels <= 0)
        pl.device_channels = 2;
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
    long long frame_bytes = 2LL * pl.device_channels;
    long long played = (bytes_written - queued) / frame_bytes;
    if (!pl.delay_seen || pl.at_once) {
        if (bytes_written >= 4 * (long long)sizeof buf || pl.at_once)
            close_playing_fd();
        return;
    }
    if (played * 20 < pl.device_rate)
        return;
    double first = monotonic_ms() - played * 1000.0 / pl.device_rate;
    send_playing_record((long long)std::floor(first));
    if (!pl.following) {
        pl.following = true;
        pl.paused = false;
        pl.origin_ms = first - (double)pl.span_from_ms;
    }
}

// The tune time of the next frame to decode.
static double decode_ms() {
    long rate = pl.link_rate;
    // A seek before the first read has placed the decoder in a link whose format is not taken yet.
    if (rate <= 0 && pl.positioned && pl.stream_open) {
        vorbis_info *vi = ov_info(&vf, pl.position_link);
        rate = vi ? vi->rate : 0;
    }
    return pl.link_start_ms + (rate > 0 ? pl.link_frame * 1000.0 / rate : 0);
}

// Each link of a chained stream may have a rate and channels of its own. A link the device
// takes as it is goes out untouched, byte for byte as decoded, unless the drift loop needs the
// variable rate.
static int start_converting(bool want_variable) {
    if (!resample_start((int)pl.link_rate, pl.link_channels, pl.device_rate, pl.device_channels,
                        want_variable)) {
        say_line("Could not convert %ld Hz to the sound device's %d Hz", pl.link_rate,
                 pl.device_rate);
        return SOUND_FAILED;
    }
    pl.converting = resample_needed();
    pl.variable = want_variable;
    return SOUND_DONE;
}

// Past this lead over the time since its first write, a device has taken samples that it cannot
// have played yet: it takes them at once. A card's first block shows in its delay; a card that
// dropped what it held (70 ms through a stalled server) stays well inside.
static const double at_once_lead_s = 0.15;

// What the device's delay tells of it, after each write.
static void note_delay(long long queued) {
    if (queued > 0)
        pl.delay_seen = true;
    double played =
        (double)(bytes_written - pl.dropped_bytes - queued) / (2.0 * pl.device_channels);
    double elapsed = (monotonic_ms() - pl.first_write_ms) / 1000 * pl.device_rate;
    if (played - elapsed > at_once_lead_s * pl.device_rate)
        pl.at_once = true;
}

// Whether the device plays at its rate and tells what it holds: the only kind whose position
// the player can know, so the only one kept in step with the clock.
static bool tells_position() {
    return pl.delay_seen && !pl.at_once;
}

static int put(const char *p, size_t len) {
    if (len == 0)
        return SOUND_DONE;
    if (pl.first_write_ms < 0) {
        pl.first_write_ms = monotonic_ms();
        pl.own_origin_ms = pl.first_write_ms - (double)pl.span_from_ms;
    }
    int r = pl.device->write_all(p, len, music_stop_fd);
    if (r == SOUND_DONE) {
        bytes_written += (long long)len;
        // The delay is asked only where something needs it: a plain play is writes alone.
        if (music_playing_fd >= 0 || pl.following) {
            long long queued = pl.device->delay();
            note_delay(queued);
            tell_when_playing(queued);
        }
    }
    return r;
}

// What the resampler still holds of the link that ends.
static int flush_link() {
    if (!pl.converting)
        return SOUND_DONE;
    size_t len;
    const char *p = resample_flush(&len);
    return put(p, len);
}

static int follow_link() {
    vorbis_info *vi = ov_info(&vf, current_sec);
    if (!vi)
        return SOUND_DONE;
    bool new_link = current_sec != pl.position_link;
    if (!new_link && vi->rate == pl.link_rate && vi->channels == pl.link_channels)
        return SOUND_DONE;
    if (pl.link_rate > 0 && !pl.positioned) {
        pl.link_start_ms = decode_ms();
        pl.link_frame = 0;
    }
    pl.positioned = false;
    pl.position_link = current_sec;
    if (vi->rate == pl.link_rate && vi->channels == pl.link_channels)
        return SOUND_DONE;
    int r = flush_link();
    if (r != SOUND_DONE)
        return r;
    pl.link_rate = vi->rate;
    pl.link_channels = vi->channels;
    // A rate this far from any sound card's would make minutes of samples out of each chunk.
    if (pl.link_rate < 1000 || pl.link_rate > 768000) {
        say_line("Could not play a stream at %ld Hz", pl.link_rate);
        return SOUND_FAILED;
    }
    return start_converting(pl.variable || (pl.may_follow && pl.link_rate != pl.device_rate));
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
                pl.link_start_ms = start;
                pl.link_frame = frame;
                pl.position_link = i;
                pl.positioned = true;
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
        if (pl.link_rate > 0) {
            long long left = (long long)std::floor((ms - decode_ms()) * pl.link_rate / 1000 + 1e-7);
            want = (long)std::min<long long>(want, left * 2 * pl.link_channels);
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
        pl.link_frame += ret / 2 / pl.link_channels;
    }
    return true;
}

// Where the clock says the card should be now, in tune ms.
static double clock_ms(double now) {
    return pl.paused ? pl.held_ms : now - pl.origin_ms;
}

// The tune time the card is playing now: what was sent, less what the device and the resampler
// still hold.
static double card_ms() {
    double queued = (double)pl.device->delay() / (2.0 * pl.device_channels);
    double held = pl.converting ? resample_delay() : 0;
    return decode_ms() - (queued + held) * 1000 / pl.device_rate;
}

static double queued_ms() {
    return (double)pl.device->delay() / (2.0 * pl.device_channels) * 1000 / pl.device_rate;
}

static void drift_restarts(double now) {
    pl.error_s = 0;
    pl.far_off = 0;
    pl.measured_ms = pl.jumped_ms = now;
}

// What the device holds goes unheard, where it can drop it: the bytes dropped, which were never
// played, or -1.
static long long drop_queued() {
    long long dropped = pl.device->drop ? pl.device->drop() : -1;
    if (dropped > 0)
        pl.dropped_bytes += dropped;
    return dropped;
}

// A seek that the user asked for: the decoder goes where the clock will be when the next frame
// is heard, after what a device that tells its position still holds (which plays first, so that
// the drift loop's measure stays whole). A device that takes samples at once goes on from where
// the clock is now.
static bool move_to_clock() {
    double now = monotonic_ms();
    drift_restarts(now);
    return seek_to(clock_ms(now) + (tells_position() ? queued_ms() : 0));
}

// The drift loop found the card out of step with the clock. Behind (a stall's residue), the
// decoder jumps ahead to where the clock is. A little ahead (a card that dropped what it held),
// the card is given that much silence, so that nothing is heard twice. Far ahead, only a sound
// server that came back wrong after a stall puts it: a second of silence would be worse than
// the jump back.
static int step_back_in(bool *past_end) {
    static const char silence[4096] = {0};
    double now = monotonic_ms();
    double ahead_ms = card_ms() - clock_ms(now);
    double held = queued_ms();
    drift_restarts(now);
    if (ahead_ms <= 0 || ahead_ms > 100) {
        *past_end = !seek_to(clock_ms(now) + held);
        return SOUND_DONE;
    }
    long long frame = 2LL * pl.device_channels;
    long long left = (long long)(ahead_ms * pl.device_rate / 1000) * frame;
    while (left > 0) {
        size_t n = (size_t)std::min<long long>(left, (long long)sizeof silence / frame * frame);
        int r = put(silence, n);
        if (r != SOUND_DONE)
            return r;
        left -= (long long)n;
    }
    return SOUND_DONE;
}

// A pause: a device that tells its position drops what it holds, so the sound stops at the key,
// and the decoder goes back to the sample that was heard last, so that the resume repeats nothing.
static void pause_device() {
    pl.pause_asked = false;
    if (!tells_position())
        return;
    // What was heard last: what was sent, less what the device dropped and the resampler holds.
    long long dropped = drop_queued();
    if (dropped < 0)
        return;
    double held = pl.converting ? resample_delay() : 0;
    seek_to(decode_ms() -
            ((double)dropped / (2.0 * pl.device_channels) + held) * 1000 / pl.device_rate);
}

// Fed no faster than the clock runs: a device that does not tell its position gets this much
// ahead of the clock at most, as a card's buffer would hold.
static const double paced_lead_ms = 250;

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
    if (!pl.following || pl.paused || !tells_position())
        return SOUND_DONE;
    double now = monotonic_ms();
    double error = (card_ms() - clock_ms(now)) / 1000;
    double dt = std::min(0.25, std::max(0.0, (now - pl.measured_ms) / 1000));
    pl.measured_ms = now;
    // At most two jumps a second, so that a device whose delay is wrong cannot make it stutter. A
    // second jump may be needed: a server that was stopped can drop what it held just after the
    // first.
    bool may_jump = now - pl.jumped_ms > 500;
    // Three in a row, so that one odd reading of the delay cannot make it jump.
    if (std::fabs(error) > 0.1) {
        if (++pl.far_off >= 3 && may_jump)
            pl.out_of_step = true;
        return SOUND_DONE;
    }
    pl.far_off = 0;
    pl.error_s += (error - pl.error_s) * std::min(1.0, dt / 0.3);
    if (std::fabs(pl.error_s) > out_of_step_s && may_jump) {
        pl.out_of_step = true;
        return SOUND_DONE;
    }
    if (!pl.variable) {
        // Half a second past 10 ms: a reader of the card that lags for a moment (a busy
        // machine) is not a card whose clock is off.
        if (std::fabs(pl.error_s) < 0.010) {
            pl.outside_since = -1;
            return SOUND_DONE;
        }
        if (pl.outside_since < 0)
            pl.outside_since = now;
        if (now - pl.outside_since < 500)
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
    pl.error_sum = std::max(-0.15, std::min(0.15, pl.error_sum + pl.error_s * dt));
    double speed = 1 - (kp * pl.error_s + ki * pl.error_sum);
    resample_speed(std::max(0.99, std::min(1.01, speed)));
    return SOUND_DONE;
}

// While paused nothing is written: the player waits for the next record, or for `timeout_ms`
// (-1: as long as it takes).
static int wait_for_record(int timeout_ms) {
    if (music_stop_fd < 0) {
        pl.paused = false;
        return SOUND_DONE;
    }
    struct pollfd p = {music_stop_fd, POLLIN, 0};
    int n;
    do {
        n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n == 0)
        return SOUND_DONE;
    return n < 0 || stop_check(music_stop_fd) ? SOUND_STOPPED : SOUND_DONE;
}

// How long to wait before the next chunk may go to a device that does not tell its position.
static int pacing_wait_ms() {
    if (!pl.following || pl.paused || tells_position() || music_stop_fd < 0)
        return 0;
    double ahead = decode_ms() - clock_ms(monotonic_ms()) - paced_lead_ms;
    return ahead > 0 ? (int)std::min(50.0, std::ceil(ahead)) : 0;
}

// A rebuilt tune: opened first on its own, so that one that does not open leaves the old one
// playing; then the decoder goes on from the same tune time.
static int reload() {
    pl.reload_asked = false;
    OggVorbis_File probe;
    int r = open_tune(music_path, &probe, &pl.probe_file);
    if (r == MUSIC_STOPPED)
        return SOUND_STOPPED;
    if (r != 0)
        return SOUND_DONE;
    ov_clear(&probe);
    double at = decode_ms() - (pl.converting ? resample_delay() * 1000 / pl.device_rate : 0);
    ov_clear(&vf);
    pl.stream_open = false;
    r = open_tune(music_path, &vf, &pl.tune_file);
    if (r != 0)
        return r == MUSIC_STOPPED ? SOUND_STOPPED : SOUND_FAILED;
    pl.stream_open = true;
    pl.link_start_ms = 0;
    pl.link_frame = 0;
    pl.position_link = 0;
    pl.positioned = false;
    if (!seek_to(at))
        pl.span_end_ms = 0; // the new tune is shorter: it is over
    return SOUND_DONE;
}

static int as_music(int r) {
    return r == SOUND_STOPPED ? MUSIC_STOPPED : MUSIC_FAILED;
}

// How many bytes of a read of `got` bytes still fall inside the span.
static long in_span(long got) {
    if (pl.span_end_ms < 0 || pl.link_rate <= 0)
        return got;
    long long end =
        (long long)std::floor((pl.span_end_ms - pl.link_start_ms) * pl.link_rate / 1000 + 1e-7);
    long long left = (end - pl.link_frame) * 2 * pl.link_channels;
    return left < got ? (long)std::max(0LL, left) : got;
}

int music_loop;

// At the span's end, with music_loop: back to its start without a gap, the clock followed moved
// back by the span with it, so the card stays in step.
static bool loop_again() {
    if (!music_loop || pl.span_end_ms <= pl.span_from_ms || !seek_to((double)pl.span_from_ms))
        return false;
    if (pl.following)
        pl.origin_ms += (double)(pl.span_end_ms - pl.span_from_ms);
    return true;
}

// Whether the tune's file ends with its last page: the last whole Ogg page in its last 64 KB
// has the end-of-stream flag. A file cut short ends in the middle of a page, after pages without
// it; the decoder just stops there. A pipe cannot be looked at again: it is taken as whole.
static bool tune_ends_whole() {
    if (pl.tune_file.size <= 0 || pl.tune_file.fd < 0)
        return true;
    static char tail[65536];
    long long from = std::max(0LL, pl.tune_file.size - (long long)sizeof tail);
    ssize_t n = pread(pl.tune_file.fd, tail, (size_t)(pl.tune_file.size - from), (off_t)from);
    if (n < 27)
        return n >= 0 && pl.tune_file.size >= 27;
    for (const char *at = tail + n - 4; at >= tail; at--) {
        if (memcmp(at, "OggS", 4) != 0 || at + 27 > tail + n)
            continue;
        int segments = (unsigned char)at[26];
        const unsigned char *lacing = (const unsigned char *)at + 27;
        if ((const char *)lacing + segments > tail + n)
            continue;
        long long body = 0;
        for (int i = 0; i < segments; i++)
            body += lacing[i];
        if ((const char *)lacing + segments + body > tail + n)
            continue;
        return (at[5] & 4) != 0;
    }
    return false;
}

// A loop whose span goes on past the tune's end: the rest of the span is silence, as the demo
// plays it, so that the next round begins on time with its first sample.
static bool silence_to_span_end() {
    if (!music_loop || pl.link_rate <= 0 || pl.span_end_ms < 0 ||
        decode_ms() >= (double)pl.span_end_ms)
        return false;
    ret = (int)(sizeof buf / (2 * pl.link_channels) * (2 * pl.link_channels));
    memset(buf, 0, (size_t)ret);
    return true;
}

// What the next step of play() is.
enum { STEP_ON = -1, STEP_AGAIN = -2, STEP_END = -3 };

// Before each chunk: a reload, a move of the clock, a pause, or the span's end. STEP_ON to read
// the next chunk, STEP_AGAIN to look again, STEP_END when the span is over, else a MUSIC_ result.
static int before_chunk(bool *past_end) {
    int r = pl.reload_asked ? reload() : SOUND_DONE;
    if (r != SOUND_DONE)
        return as_music(r);
    if (pl.pause_asked)
        pause_device();
    if (pl.clock_moved) {
        pl.clock_moved = pl.out_of_step = false;
        *past_end = !move_to_clock();
    }
    if (pl.out_of_step) {
        pl.out_of_step = false;
        r = step_back_in(past_end);
        if (r != SOUND_DONE)
            return as_music(r);
    }
    int wait = pl.paused ? -1 : pacing_wait_ms();
    if (wait != 0) {
        r = wait_for_record(wait);
        return r != SOUND_DONE ? as_music(r) : STEP_AGAIN;
    }
    if (*past_end || pl.span_reached ||
        (pl.span_end_ms >= 0 && decode_ms() >= (double)pl.span_end_ms)) {
        // A loop goes round again on the demo's clock, which comes in the first few
        // milliseconds: without it a device that takes samples at once would get round after
        // round.
        if (music_loop && !pl.following && music_control && music_stop_fd >= 0) {
            r = wait_for_record(50);
            return r != SOUND_DONE ? as_music(r) : STEP_AGAIN;
        }
        *past_end = pl.span_reached = false;
        return loop_again() ? STEP_AGAIN : STEP_END;
    }
    return STEP_ON;
}

// One chunk decoded and written: STEP_ON, STEP_END at the end of the tune or the span, else a
// MUSIC_ result.
static int play_chunk() {
    ret = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &current_sec);
    if (ret == 0 && pl.tune_file.stopped)
        return MUSIC_STOPPED;
    if (ret == 0 && !pl.end_checked) {
        pl.end_checked = true;
        if (!tune_ends_whole()) {
            say_line("Could not play %s to its end: the file stops in the middle of a page, "
                     "cut short",
                     music_path);
            return MUSIC_FAILED;
        }
    }
    if (ret == 0 && !silence_to_span_end())
        return STEP_END;
    // Pages went missing: the decoder has already picked up after the gap.
    if (ret == OV_HOLE)
        return STEP_ON;
    if (ret < 0) {
        if (pl.tune_file.stopped)
            return MUSIC_STOPPED;
        say_line("Could not decode %s: %s", music_path, decoder_error(pl.tune_file, ret));
        return MUSIC_FAILED;
    }
    int r = follow_link();
    long len = r == SOUND_DONE ? in_span(ret) : 0;
    if (r == SOUND_DONE && len > 0) {
        pl.link_frame += len / 2 / pl.link_channels;
        if (pl.converting) {
            size_t out;
            const char *p =
                resample((const int16_t *)buf, (size_t)len / 2 / pl.link_channels, &out);
            r = put(p, out);
        } else {
            r = put(buf, (size_t)len);
        }
    }
    if (r == SOUND_DONE)
        r = keep_in_step();
    if (r != SOUND_DONE)
        return as_music(r);
    // The span's end: the next step loops or ends.
    if (len < ret)
        pl.span_reached = true;
    return STEP_ON;
}

static int play() {
    // The clock went past the end of the tune: nothing more to play unless it comes back.
    bool past_end = false;
    for (;;) {
        int step = before_chunk(&past_end);
        if (step == STEP_AGAIN)
            continue;
        if (step == STEP_ON)
            step = play_chunk();
        if (step == STEP_END)
            break;
        if (step != STEP_ON)
            return step;
    }
    int r = flush_link();
    if (r == SOUND_DONE)
        r = pl.device->drain(music_stop_fd);
    if (r != SOUND_DONE)
        return as_music(r);
    return MUSIC_PLAYED;
}

int t_play_stream() {
    if (!pl.device)
        return MUSIC_FAILED;
    pl.may_follow = pl.following || music_playing_fd >= 0;
    int r = play();
    close_player(r == MUSIC_STOPPED);
    pl.span_end_ms = -1;
    pl.span_from_ms = 0;
    return r;
}

int t_play_span(long long from_ms, long long to_ms) {
    int r = t_init_player(music_path);
    if (r == 0) {
        pl.span_from_ms = from_ms > 0 ? from_ms : 0;
        pl.span_end_ms = to_ms;
        if (pl.span_from_ms > 0 && !seek_to((double)pl.span_from_ms))
            pl.span_end_ms = 0; // past the end: nothing to play
        r = t_play_stream();
    }
    close_playing_fd();
    return r;
}

int t_play_music() {
    return t_play_span(0, -1);
}

// How far a resume may say another position than the one held and still be the same one.
static const double resume_slack_ms = 50;

// How far the first clock may be from the player's own start: the demo's clock starts when the
// player says it cannot date its first sample, a moment after its first write.
static const double first_clock_slack_ms = 250;

int t_follow_clock(long long origin_monotonic_ms, int is_paused) {
    double origin = (double)origin_monotonic_ms;
    bool now_paused = is_paused != 0;
    double now = monotonic_ms();
    if (!pl.following) {
        // The first clock: a device that tells its position is put where the clock is. Any
        // other is taken to have played since its first write, as a card would have: a clock
        // that says about the same goes on from there, the clock only pacing it from now on.
        double own = pl.first_write_ms < 0 ? (double)pl.span_from_ms : now - pl.own_origin_ms;
        pl.following = true;
        pl.paused = pl.pause_asked = now_paused;
        pl.origin_ms = origin;
        pl.held_ms = now - origin;
        pl.clock_moved = tells_position() || std::fabs(clock_ms(now) - own) > first_clock_slack_ms;
        return pl.clock_moved;
    }
    double moved = (now - origin) - clock_ms(now);
    // A loop's own record: the demo went back by whole spans, as the player does by itself at
    // the span's end.
    double span = (double)(pl.span_end_ms - pl.span_from_ms);
    if (music_loop && span > 0 && std::fabs(moved - span * std::round(moved / span)) < 1)
        moved = 0;
    // A resume says the held position again, less exactly: the held position was taken when the
    // pause record came, a record's delay after the demo took its own.
    bool resumes = !now_paused && pl.paused && std::fabs(moved) < resume_slack_ms;
    if (std::fabs(moved) >= 1 && !resumes) {
        // A seek: the decoder goes there.
        pl.paused = pl.pause_asked = now_paused;
        pl.origin_ms = origin;
        pl.held_ms = now - origin;
        pl.clock_moved = true;
        return 1;
    }
    if (now_paused && !pl.paused) {
        pl.held_ms = clock_ms(now);
        pl.paused = pl.pause_asked = true;
    } else if (!now_paused && pl.paused) {
        // The resume goes on from the very sample held.
        pl.origin_ms = now - pl.held_ms;
        pl.paused = false;
    }
    return 0;
}

void t_reload_tune() {
    pl.reload_asked = true;
}

// Seconds played so far, times 0.0001. A device that cannot tell its delay counts as empty.
float stream_pos() {
    long long delay = pl.device ? pl.device->delay() : 0;
    printf("%lld %lld\n", bytes_written, delay);
    return (float)((double)(bytes_written - delay) * 0.0001 / 176400);
}
