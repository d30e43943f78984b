// SPDX-License-Identifier: MIT
// The demo's two processes: the split into a music process and a render process, the gate and
// the first-sample pipe between them, their signal policy and their exits.
//
// Promises: the two processes end together and signal nothing but each other; each leaves
// through one exit of its own; the desktop's video mode is put back however the render process
// ends. The records that cross between them are encoded and decoded by the pure functions below.
#pragma once

#include "monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/xf86vmode.h>
#include <cstddef>
#include <sys/types.h>

// fork()'s result as each process sees it: 0 in the render process, the render process's id in
// the music process.
extern pid_t pid;
// The other process of the demo: the music process's id in the render process, the render
// process's in the music process; -1 when the render process runs alone (a failed fork). The
// demo signals only this process, never a whole process group.
extern pid_t peer_pid;

// How the render process ends, as the music process reads it: whether the desktop's video mode
// may still be switched. Anything else (a death by signal, 1, 3, another status) counts as
// possibly switched, and the music process puts the desktop's mode back.
enum {
    RENDER_ENDED = 0,           // through its own way out: the mode is restored
    RENDER_MAY_BE_SWITCHED = 3, // an X error or a lost connection
    RENDER_NO_WINDOW = 4,       // no window was ever made, or none that could draw (Xlib's own
                                // handlers exit 1, never 4)
};
// Whether a render process that ended with this wait status may have left the mode switched.
int render_may_have_left_mode(int wait_status);

// --- Records on the gate (render to music) -----------------------------------------------------
//
// A record is a tag byte and a payload whose size the tag alone gives.
enum GateTag : unsigned char {
    GATE_MODE = 'M',   // the mode found, just before the render process first switches away
    GATE_GO = 'G',     // the first frame is about to be drawn
    GATE_END = 'E',    // the render process ends, on a termination request or by the user
    GATE_CLOCK = 'C',  // after the go: the demo clock read demo_ms at monotonic_ms, running or not
    GATE_RELOAD = 'R', // after the go: the tune is to be opened again, going on at the same time
    GATE_CRTC = 'K',   // one monitor's CRTC as it was, just before the render process switches it
    GATE_STAGE = 'S',  // up to the first frame: what the render process sets about (a RenderStage)
};

// What the render process is doing before its first frame, so that the music process can say
// where a start that a crash ended was.
enum RenderStage {
    STAGE_STARTING = 0,    // nothing told yet: before it opens the display
    STAGE_WINDOW = 1,      // the display, the window and its GL context, the pictures decoding
    STAGE_FIRST_FRAME = 2, // everything made: the wait for the music, the first frame
    STAGE_DRAWING = 3,     // the first frame is shown: the demo runs
};

struct GateRecord {
    unsigned char tag;
    int screen;               // GATE_MODE
    XF86VidModeModeInfo mode; // GATE_MODE; private data never crosses (privsize 0)
    CrtcSetting crtc;         // GATE_CRTC, with the screen
    int signal;             // GATE_END: the request from outside it ended by, 0 for the user's end
    double demo_ms;         // GATE_CLOCK
    long long monotonic_ms; // GATE_CLOCK: the CLOCK_MONOTONIC reading, in whole milliseconds
    int paused;             // GATE_CLOCK
    int stage;              // GATE_STAGE
};
// Where the tune's position 0 sounds on CLOCK_MONOTONIC by a clock record (demo time and tune
// position are one), to the nearest millisecond.
long long clock_record_origin(const GateRecord &clock);

// The largest record, tag included.
enum { GATE_RECORD_MAX = 64 };
// The payload's size after a tag, -1 for a tag that is no record's.
int gate_payload_size(unsigned char tag);
// Writes the record into out (GATE_RECORD_MAX bytes) and returns its length.
size_t encode_gate_record(const GateRecord &record, unsigned char *out);
// Reads one record from the len bytes at in: returns the bytes it took, 0 when they end before
// the record does, -1 for a tag that is no record's.
int decode_gate_record(const unsigned char *in, size_t len, GateRecord *record);

// --- The first-sample record (music to render) -------------------------------------------------
//
// The CLOCK_MONOTONIC reading, in whole milliseconds, at which the first sample began to play.
enum { FIRST_SAMPLE_RECORD_SIZE = 8 };
void encode_first_sample(long long monotonic_ms, unsigned char *out);
long long decode_first_sample(const unsigned char *in);
// The demo clock's start reading: the record when there is one (have_record) and it is sane (not
// later than now, not before the go minus a second), else now.
long long first_sample_start(long long go, long long now, int have_record, long long record);

// --- How the demo ends
// ----------------------------------------------------------------------------

// Whether a termination request is answered: always, except one that came in ignored from whoever
// started us and that the terminal sent (si_code SI_KERNEL: Ctrl+C or a hangup to a background
// job of a script, which the shell means to spare). One sent by a process, kill(1) included, is.
int request_honoured(int came_ignored, int si_code);
// What the started command ends with, from the first termination request from outside (0: none),
// what the player made of the tune (MUSIC_PLAYED, MUSIC_FAILED, MUSIC_STOPPED, MUSIC_SILENT; -1: it
// never started) and the render process's wait status: an exit status, or -SIG to die by SIG.
//  - a request from outside: death by its signal, whatever else happened;
//  - the tune could not play or its device failed: 1 (a machine without any sound device is
//    no failure: MUSIC_SILENT counts as played);
//  - the user ended the demo (Escape, the close button, the end of the span): 0;
//  - the render process ended otherwise (no window, a lost display, a crash): 1.
int demo_status(int request, int tune, int render_wait_status);

// The line the music process says when the render process died of a signal (wait_status) before
// its first frame, at `stage`, on `display`, the address space limited to `memory_limit` bytes
// (-1: no limit): "The render process died of SIGSEGV on display :5 while it made its window and
// GL context, with a memory limit of 292 MiB (ulimit -v)". 0 and no line for any other end: the
// render process says its own failures, and a signal during the demo is not a failed start.
int start_failure_line(char *out, size_t size, int wait_status, int stage, const char *display,
                       long long memory_limit);

// --- The split and the render process's side ----------------------------------------------------

// What the music process is told to do by the command line.
struct MusicPolicy {
    int mute;          // play into the null device
    long long from_ms; // the span of the tune to play: from here (sample-exact)
    long long to_ms;   // up to here, -1: the tune's end
    int loop;          // [from_ms, to_ms) again and again
};

// Forks the music process, which never returns from here, and sets up the render process's
// signal policy and its reports on the gate. Returns in the render process only (also when the
// fork failed: the demo then plays alone, in silence, after one line on standard error).
void split_processes(const MusicPolicy &policy);
// Sends the go (the first frame is about to be drawn at clock reading `go`) and returns the
// clock's start reading: when the first sample began to play, if the music process says so
// within half a second, else the reading when the wait ended.
long long music_go(long long go);
// The render process owns the demo clock; these tell the music process to follow it. The demo
// clock reads demo_ms now and runs (paused 0) or stands (1): the music seeks, pauses or resumes
// from the same sample to follow it.
void tell_music_clock(double demo_ms, int paused);
// The tune is to be opened again (rebuilt on disk), going on from the same demo time.
void tell_music_reload();
// Up to its first frame shown: the render process sets about `stage` (a RenderStage).
void tell_music_stage(int stage);
// Keeps the demo clock inside [from_ms, to_ms) from now on: at to_ms the demo ends, as Escape
// does, or, with `loop`, the clock, the scene and the music go back to from_ms, in step. Call
// once the clock has started; to_ms -1: no end.
void keep_span(long long from_ms, long long to_ms, int loop);
// A start that the GL driver broke without a crash: one line naming the display, `what` failed
// and the memory limit that may be why, then end_render_process(RENDER_NO_WINDOW).
[[noreturn]] void end_failed_start(const char *what);
// The render process's only way out: the window closed (which restores the video mode and
// releases the grabs), then, for RENDER_ENDED, the music process told by its id.
[[noreturn]] void end_render_process(int status);
