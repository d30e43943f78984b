// SPDX-License-Identifier: MIT
// The demo's two processes: owns the split, the gate and first-sample records, the signal policy
// of both processes, their exits, and the music process's decision to restore the desktop's mode.
//
// The music process is the one the user started; the render process is its child. They are tied
// by the gate, a pipe from the render process to the music process that stays open for the
// render process's whole life: first the desktop's video mode (before the render process switches
// away from it), then the go when the first frame is about to be drawn, then nothing until its
// end of file, which the music process sees within milliseconds however the render process ended.
// The render process in turn dies with its parent (PR_SET_PDEATHSIG), so neither outlives the
// other.
#include "processes.h"

#include "fd_io.h"
#include "main.h"
#include "message.h"
#include "mode_restore.h"
#include "screensaver_bus.h"
#include "sound.h"
#include "vorbis.h"
#include "xlib.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <pthread.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t pid;
pid_t peer_pid = -1;

int render_may_have_left_mode(int wait_status) {
    if (!WIFEXITED(wait_status))
        return 1;
    int status = WEXITSTATUS(wait_status);
    return status != RENDER_ENDED && status != RENDER_NO_WINDOW;
}

// --- Records -----------------------------------------------------------------------------------

// The mode record's payload: the screen, then the mode line's fields in their order.
static const int mode_payload = 4 + 4 + 9 * 2 + 4;

int gate_payload_size(unsigned char tag) {
    switch (tag) {
    case GATE_MODE:
        return mode_payload;
    case GATE_GO:
        return 0;
    case GATE_END:
        return 4;
    case GATE_CLOCK:
        return 8 + 8 + 4;
    case GATE_RELOAD:
        return 0;
    case GATE_CRTC:
        return 4 + 4 * 4 + 2;
    case GATE_STAGE:
        return 4;
    default:
        return -1;
    }
}

template <typename T> static unsigned char *put(unsigned char *out, T value) {
    memcpy(out, &value, sizeof value);
    return out + sizeof value;
}

template <typename T> static const unsigned char *get(const unsigned char *in, T *value) {
    memcpy(value, in, sizeof *value);
    return in + sizeof *value;
}

size_t encode_gate_record(const GateRecord &record, unsigned char *out) {
    unsigned char *p = out;
    *p++ = record.tag;
    if (record.tag == GATE_MODE) {
        const XF86VidModeModeInfo &m = record.mode;
        p = put<int32_t>(p, record.screen);
        p = put<uint32_t>(p, m.dotclock);
        for (unsigned short v : {m.hdisplay, m.hsyncstart, m.hsyncend, m.htotal, m.hskew,
                                 m.vdisplay, m.vsyncstart, m.vsyncend, m.vtotal})
            p = put<uint16_t>(p, v);
        p = put<uint32_t>(p, m.flags);
    } else if (record.tag == GATE_CRTC) {
        const CrtcSetting &c = record.crtc;
        p = put<int32_t>(p, record.screen);
        for (uint32_t v : {c.crtc, c.mode, (uint32_t)c.x, (uint32_t)c.y})
            p = put<uint32_t>(p, v);
        p = put<uint16_t>(p, c.rotation);
    } else if (record.tag == GATE_END) {
        p = put<int32_t>(p, record.signal);
    } else if (record.tag == GATE_STAGE) {
        p = put<int32_t>(p, record.stage);
    } else if (record.tag == GATE_CLOCK) {
        p = put<double>(p, record.demo_ms);
        p = put<int64_t>(p, record.monotonic_ms);
        p = put<int32_t>(p, record.paused);
    }
    return (size_t)(p - out);
}

int decode_gate_record(const unsigned char *in, size_t len, GateRecord *record) {
    if (len < 1)
        return 0;
    int payload = gate_payload_size(in[0]);
    if (payload < 0)
        return -1;
    if (len < (size_t)payload + 1)
        return 0;
    *record = {};
    record->tag = in[0];
    const unsigned char *p = in + 1;
    if (record->tag == GATE_MODE) {
        XF86VidModeModeInfo &m = record->mode;
        int32_t screen;
        uint32_t dotclock, flags;
        p = get(p, &screen);
        p = get(p, &dotclock);
        record->screen = screen;
        m.dotclock = dotclock;
        for (unsigned short *field : {&m.hdisplay, &m.hsyncstart, &m.hsyncend, &m.htotal, &m.hskew,
                                      &m.vdisplay, &m.vsyncstart, &m.vsyncend, &m.vtotal}) {
            uint16_t v;
            p = get(p, &v);
            *field = v;
        }
        p = get(p, &flags);
        m.flags = flags;
    } else if (record->tag == GATE_CRTC) {
        CrtcSetting &c = record->crtc;
        int32_t screen;
        p = get(p, &screen);
        record->screen = screen;
        for (uint32_t *field : {&c.crtc, &c.mode, (uint32_t *)&c.x, (uint32_t *)&c.y})
            p = get(p, field);
        get(p, &c.rotation);
    } else if (record->tag == GATE_END || record->tag == GATE_STAGE) {
        int32_t value;
        get(p, &value);
        (record->tag == GATE_END ? record->signal : record->stage) = value;
    } else if (record->tag == GATE_CLOCK) {
        int64_t monotonic;
        int32_t paused;
        p = get(p, &record->demo_ms);
        p = get(p, &monotonic);
        get(p, &paused);
        record->monotonic_ms = monotonic;
        record->paused = paused;
    }
    return payload + 1;
}

long long clock_record_origin(const GateRecord &clock) {
    return clock.monotonic_ms - llround(clock.demo_ms);
}

void encode_first_sample(long long monotonic_ms, unsigned char *out) {
    put<int64_t>(out, monotonic_ms);
}

long long decode_first_sample(const unsigned char *in) {
    int64_t ms;
    get(in, &ms);
    return ms;
}

long long first_sample_start(long long go, long long now, int have_record, long long record) {
    if (have_record && record <= now && record >= go - 1000)
        return record;
    return now;
}

int request_honoured(int came_ignored, int si_code) {
    return !came_ignored || si_code != SI_KERNEL;
}

int demo_status(int request, int tune, int render_wait_status) {
    if (request)
        return -request;
    if (tune == MUSIC_FAILED)
        return 1;
    if (WIFEXITED(render_wait_status) && WEXITSTATUS(render_wait_status) == RENDER_ENDED)
        return 0;
    return 1;
}

// What a line about a failed start adds when a memory limit (bytes, -1: none) may be why.
static void add_memory_limit(char *out, size_t size, long long limit) {
    if (limit >= 0)
        snprintf(out, size, ", with a memory limit of %lld MiB (ulimit -v)", limit >> 20);
}

int start_failure_line(char *out, size_t size, int wait_status, int stage, const char *display,
                       long long memory_limit) {
    if (!WIFSIGNALED(wait_status) || stage == STAGE_DRAWING || size == 0)
        return 0;
    const char *doing = stage == STAGE_WINDOW        ? "while it made its window and GL context"
                        : stage == STAGE_FIRST_FRAME ? "before its first frame"
                                                     : "before it opened the display";
    char sig[24];
    const char *name = sigabbrev_np(WTERMSIG(wait_status));
    if (name)
        snprintf(sig, sizeof sig, "SIG%s", name);
    else
        snprintf(sig, sizeof sig, "signal %d", WTERMSIG(wait_status));
    int n = snprintf(out, size, "The render process died of %s on display %s %s", sig,
                     display ? display : "", doing);
    if (n >= 0 && (size_t)n < size)
        add_memory_limit(out + n, size - (size_t)n, memory_limit);
    return 1;
}

// The address space's limit in bytes, -1 for none.
static long long memory_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        return (long long)limit.rlim_cur;
    return -1;
}

static const char *display_name() {
    const char *name = getenv("DISPLAY");
    return name ? name : "";
}

// --- Both processes ----------------------------------------------------------------------------

static const int requests[] = {SIGINT, SIGTERM, SIGHUP};
// The module's own state, in one record: what both processes keep, then each process's own. The
// members that a signal handler reads or writes are volatile sig_atomic_t or lock-free atomics.
struct ProcessesState {
    // The requests that came in ignored from whoever started us (a shell's `plovika &` ignores
    // SIGINT, nohup SIGHUP), one bit for each signal number.
    unsigned came_ignored;
    struct Render {
        int gate_fd = -1;    // the render process's end of the gate, -1 without a music process
        int playing_fd = -1; // its end of the first-sample pipe, -1 without a music process
        // The first termination request from outside (not the music process's), for the music
        // process to end by.
        volatile sig_atomic_t request;
        // What the held timer's handler writes (it may call nothing that formats).
        char held_line[320];
        volatile sig_atomic_t held_line_length;
        volatile sig_atomic_t closed_status = -1; // set once the window is closed
        volatile sig_atomic_t own_stage;          // what tell_music_stage told last
        volatile sig_atomic_t request_timed;      // the held timer armed for a request
        int timing_first_frame;                   // the held timer armed for the first frame
        int reported_mode;                        // the desktop's mode went out on the gate
        uint32_t reported_crtc;                   // the CRTC last told on the gate
        // The span the clock is kept in (keep_span), with the whole spans it has gone back by
        // and the clock read inside it.
        struct Span {
            long long from_ms, to_ms = -1;
            int loop;
            long long rounds;
            long long (*clock)();
        } span;
    } render;
    struct Music {
        // The first termination request from outside that reached the music process itself.
        volatile sig_atomic_t request;
        // What the gate told: the desktop's mode, and the request the render process ended by.
        GateRecord desktop;
        std::atomic<int> have_desktop;
        GateRecord desktop_crtc;
        std::atomic<int> have_desktop_crtc;
        std::atomic<int> request_at_render;
        // What the render process last said it set about (a RenderStage).
        std::atomic<int> render_stage;
        // Set by whichever thread of the music process ends it: the main one, or the watch.
        std::atomic<int> ending_claimed;
        // Set while the main thread is inside the player, where a read of the tune or the opening
        // of the device can hold it for good (a FIFO nobody opens, a tune that never comes).
        std::atomic<int> in_player;
        // Where the tune's position 0 sounds by the last clock record, and whether one came
        // since the player last returned.
        long long clock_origin;
        int clock_told;
    } music;
};
static ProcessesState processes;

static int ignored_at_start(int sig) {
    return (processes.came_ignored >> sig) & 1;
}

// The termination requests both processes answer: SIGINT, SIGTERM and SIGHUP, also those that
// came in ignored, since a process that sends one to us by its id means it; the terminal's own
// (Ctrl+C, a hangup) stays ignored then, as the shell asked (request_honoured).
static void catch_requests_with(void (*handler)(int, siginfo_t *, void *)) {
    struct sigaction sa = {};
    sa.sa_sigaction = handler;
    sigemptyset(&sa.sa_mask);
    // Restarted, so that a picture being read, a read of the tune or a wait at the gate goes on
    // after the signal.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int sig : requests) {
        struct sigaction previous;
        if (sigaction(sig, &sa, &previous) == 0 && previous.sa_handler == SIG_IGN)
            processes.came_ignored |= 1u << sig;
    }
}

// Whether a signal was sent by the demo's other process.
static int from_peer(const siginfo_t *info) {
    return peer_pid > 0 && info && info->si_code <= 0 && info->si_pid == peer_pid;
}

// Whether a signal is a termination request from outside to answer.
static int outside_request(int sig, const siginfo_t *info) {
    return !from_peer(info) &&
           request_honoured(ignored_at_start(sig), info ? info->si_code : SI_USER);
}

// Dies by `sig` as a process without a handler would.
[[noreturn]] static void die_by(int sig) {
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// --- The render process ------------------------------------------------------------------------

static void gate_send(const GateRecord &record) {
    if (processes.render.gate_fd < 0)
        return;
    unsigned char bytes[GATE_RECORD_MAX];
    write_fully(processes.render.gate_fd, bytes, encode_gate_record(record, bytes));
}

// A render process that the GL driver holds inside a call (a frame never finished, a first frame
// never shown: its threads starved by a memory limit) cannot end its loop. A timer ends it
// instead: 1.5 s after a request once its window is made, or when no first frame has been shown
// 15 s after the window was made. It then says so, sends the last record and goes with the mode
// possibly still switched, so that the music process puts it back.
static const long held_request_ms = 1500, held_first_frame_ms = 15000;

// The line for the handler to write (it may call nothing that formats), and the timer.
static void arm_held_timer(long ms, const char *line) {
    ProcessesState::Render &render = processes.render;
    render.held_line_length = 0;
    int n = snprintf(render.held_line, sizeof render.held_line, "%s\n", line);
    render.held_line_length = n < 0                              ? 0
                              : n < (int)sizeof render.held_line ? n
                                                                 : (int)sizeof render.held_line - 1;
    struct itimerval held = {{0, 0}, {ms / 1000, ms % 1000 * 1000}};
    setitimer(ITIMER_REAL, &held, nullptr);
}

static void end_held_render(int) {
    if (processes.render.closed_status >= 0)
        _exit(processes.render.closed_status); // only the exit's own clean-up was left
    if (write(STDERR_FILENO, processes.render.held_line,
              (size_t)processes.render.held_line_length) < 0) {
    }
    GateRecord end = {};
    end.tag = GATE_END;
    end.signal = processes.render.request;
    gate_send(end);
    if (peer_pid <= 0 && processes.render.request)
        die_by(processes.render.request);
    _exit(RENDER_MAY_BE_SWITCHED);
}

// Termination requests from outside would otherwise end the render process with the video mode
// still switched; with these the loop ends its pass and the window is closed properly first.
static void end_on_signal(int sig, siginfo_t *info, void *) {
    if (outside_request(sig, info)) {
        if (!processes.render.request)
            processes.render.request = sig;
    } else if (!from_peer(info)) {
        return;
    }
    // Before the window the waits give way to a request themselves (the pictures', the
    // display's), and a loaded machine may take long over closing them.
    if (!processes.render.request_timed && processes.render.own_stage >= STAGE_FIRST_FRAME) {
        processes.render.request_timed = 1;
        // A constant line: snprintf of a string without conversions formats nothing.
        arm_held_timer(held_request_ms, "The render process did not end within 1.5 s of the "
                                        "request: it ends without closing its window");
    }
    requestExit();
}

// Told by the window module just before it switches the video mode away from the one it found.
// Only the first report goes out: the mode to restore is the desktop's as it was when this copy
// first switched, not what another copy or a later switch of this one left.
static void report_desktop_mode(int screen, const XF86VidModeModeInfo *mode) {
    if (processes.render.reported_mode)
        return;
    processes.render.reported_mode = 1;
    GateRecord record = {};
    record.tag = GATE_MODE;
    record.screen = screen;
    record.mode = *mode;
    gate_send(record);
}

// The same for a monitor switched alone, whenever it is another CRTC than the last one told: the
// last one is the one that may still be switched (leaving fullscreen puts its monitor back).
static void report_desktop_crtc(int screen, const CrtcSetting *setting) {
    if (processes.render.reported_crtc == setting->crtc)
        return;
    processes.render.reported_crtc = setting->crtc;
    GateRecord record = {};
    record.tag = GATE_CRTC;
    record.screen = screen;
    record.crtc = *setting;
    gate_send(record);
}

void tell_music_clock(double demo_ms, int paused) {
    GateRecord record = {};
    record.tag = GATE_CLOCK;
    record.demo_ms = demo_ms;
    record.monotonic_ms = monotonic_clock_ms();
    record.paused = paused;
    gate_send(record);
}

void tell_music_reload() {
    GateRecord record = {};
    record.tag = GATE_RELOAD;
    gate_send(record);
}

void tell_music_stage(int stage) {
    processes.render.own_stage = stage;
    if (stage == STAGE_FIRST_FRAME && !processes.render.request) {
        char line[256];
        int n = snprintf(line, sizeof line,
                         "The render process showed no frame within 15 s of "
                         "making its window on display %s: it ends",
                         display_name());
        if (n >= 0 && (size_t)n < sizeof line)
            add_memory_limit(line + n, sizeof line - (size_t)n, memory_limit());
        arm_held_timer(held_first_frame_ms, line);
        processes.render.timing_first_frame = 1;
    } else if (stage == STAGE_DRAWING && processes.render.timing_first_frame &&
               !processes.render.request) {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        processes.render.timing_first_frame = 0;
    }
    GateRecord record = {};
    record.tag = GATE_STAGE;
    record.stage = stage;
    gate_send(record);
}

// A clock record from one reading of the clock at demo time demo_ms, so that its origin is the
// driver's start reading to the millisecond.
static void tell_clock_at(long long reading, long long demo_ms) {
    GateRecord record = {};
    record.tag = GATE_CLOCK;
    record.demo_ms = (double)demo_ms;
    record.monotonic_ms = reading;
    gate_send(record);
}

// The frame driver's clock while a span is kept. Past the span's end the demo ends, or the
// reading goes back by whole spans, so that a frame lands as far past the span's start as it
// would have been past its end. A jump is where a frame's time comes from, so it is here that
// the scene is set for the new time and the music told, before the frame draws.
static long long span_clock() {
    ProcessesState::Render::Span &span = processes.render.span;
    long long reading = span.clock();
    long long start = frame_driver().start;
    long long at = reading - start;
    if (at < span.to_ms)
        return reading - span.rounds * (span.to_ms - span.from_ms);
    if (!span.loop) {
        requestExit();
        return reading;
    }
    long long length = span.to_ms - span.from_ms;
    long long rounds = (at - span.from_ms) / length;
    long long demo_ms = at - rounds * length;
    if (rounds != span.rounds) {
        span.rounds = rounds;
        prepare_scene_at((double)demo_ms);
        tell_clock_at(reading, demo_ms);
    }
    return reading - rounds * length;
}

void keep_span(long long from_ms, long long to_ms, int loop) {
    FrameDriver driver = frame_driver();
    // The music follows this clock from its start on, whatever the first sample said.
    long long reading = driver.clock();
    tell_clock_at(reading, reading - driver.start);
    if (to_ms < 0)
        return;
    processes.render.span.from_ms = from_ms;
    processes.render.span.to_ms = to_ms;
    processes.render.span.loop = loop && to_ms > from_ms;
    processes.render.span.clock = driver.clock;
    driver.clock = span_clock;
    use_frame_driver(driver);
}

void end_render_process(int status) {
    release_session_screen_saver();
    killGLWindow();
    // The last record: why the demo ended, so that the music process ends the same way. Then the
    // gate closes with the process, and nothing is signalled.
    GateRecord end = {};
    end.tag = GATE_END;
    end.signal = processes.render.request;
    gate_send(end);
    if (peer_pid <= 0) {
        // Alone (the fork failed), this process's end is the command's: no tune has played.
        status = demo_status(processes.render.request, MUSIC_FAILED, W_EXITCODE(status, 0));
        if (status < 0)
            die_by(-status);
    }
    processes.render.closed_status = status;
    exit(status);
}

void end_failed_start(const char *what) {
    char limit[96] = "";
    add_memory_limit(limit, sizeof limit, memory_limit());
    say_line("The render process could not draw on display %s: %s%s", display_name(), what, limit);
    end_render_process(RENDER_NO_WINDOW);
}

// A sound server does not play the first samples the moment they are written (through PipeWire
// they came 80 ms after the go): the clock starts when the music process says its first sample
// began to play, through a pipe of its own (music to render) made next to the gate.
long long music_go(long long go) {
    GateRecord record = {};
    record.tag = GATE_GO;
    gate_send(record);
    if (processes.render.playing_fd < 0)
        return go;
    unsigned char bytes[FIRST_SAMPLE_RECORD_SIZE];
    size_t got = 0;
    long long deadline = monotonic_clock_ms() + 500;
    while (got < sizeof bytes) {
        long long left = deadline - monotonic_clock_ms();
        struct pollfd p = {processes.render.playing_fd, POLLIN, 0};
        if (left <= 0 || (poll(&p, 1, (int)left) < 0 && errno != EINTR))
            break;
        if (!p.revents)
            continue;
        ssize_t n = read(processes.render.playing_fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(processes.render.playing_fd);
    processes.render.playing_fd = -1;
    int whole = got == sizeof bytes;
    return first_sample_start(go, frame_driver().clock(), whole,
                              whole ? decode_first_sample(bytes) : 0);
}

static void become_render_process() {
    if (peer_pid > 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The music process may have gone between the fork and the line above.
        if (getppid() != peer_pid)
            requestExit();
    }
    catch_requests_with(end_on_signal);
    signal(SIGALRM, end_held_render);
    // A music process already gone must not take the render process down by SIGPIPE with the
    // mode switched: a write to the gate then just fails.
    signal(SIGPIPE, SIG_IGN);
    desktop_mode_hook = report_desktop_mode;
    desktop_crtc_hook = report_desktop_crtc;
}

// --- The music process -------------------------------------------------------------------------

// A termination request from outside goes on to the render process, which ends the demo (mode
// restored) and closes the gate; the music process then ends by the same signal.
static void music_on_signal(int sig, siginfo_t *info, void *) {
    if (!outside_request(sig, info))
        return;
    if (!processes.music.request)
        processes.music.request = sig;
    if (peer_pid > 0)
        kill(peer_pid, SIGTERM);
}

// Reads one whole record from the gate: 1, or 0 at its end or on a record that makes no sense.
static int gate_receive(int gate, GateRecord *record) {
    unsigned char bytes[GATE_RECORD_MAX];
    if (read_fully(gate, bytes, 1) != 1)
        return 0;
    int payload = gate_payload_size(bytes[0]);
    if (payload < 0 || read_fully(gate, bytes + 1, (size_t)payload) != (size_t)payload)
        return 0;
    return decode_gate_record(bytes, (size_t)payload + 1, record) > 0;
}

// Keeps what a record says for the end: the desktop's mode, why the render process ended.
static void note_record(const GateRecord &record) {
    if (record.tag == GATE_MODE && !processes.music.have_desktop) {
        processes.music.desktop = record;
        processes.music.have_desktop = 1;
    } else if (record.tag == GATE_CRTC) {
        processes.music.desktop_crtc = record;
        processes.music.have_desktop_crtc = 1;
    } else if (record.tag == GATE_END) {
        processes.music.request_at_render = record.signal;
    } else if (record.tag == GATE_STAGE) {
        processes.music.render_stage = record.stage;
    }
}

// Reads the gate up to the go. Returns 1 on the go, 0 when the gate closed first (the render
// process ended before its first frame).
static int wait_for_go(int gate) {
    GateRecord record;
    while (gate_receive(gate, &record)) {
        if (record.tag == GATE_GO)
            return 1;
        note_record(record);
    }
    return 0;
}

// Reads what is left on the gate until the render process has closed it, however it ended.
static void read_gate_to_its_end(int gate) {
    GateRecord record;
    while (gate_receive(gate, &record))
        note_record(record);
    // A record that made no sense: the rest is skipped to the end.
    char c;
    while (read_fully(gate, &c, 1) == 1)
        ;
}

// A start that a crash ended (the GL driver, a memory limit) is said here, since the render
// process could not say it: where it was, and the memory limit that may be why.
static void say_failed_start(int render_status) {
    if (processes.music.request)
        return; // the music process asked it to end
    char line[256];
    if (start_failure_line(line, sizeof line, render_status, processes.music.render_stage,
                           display_name(), memory_limit()))
        say_line("%s", line);
}

// The music process's only way out, once the render process is gone: the desktop's mode put
// back if the render process may have left it switched, then the status by what happened. Taken
// by one thread only; another that comes later waits for the process to end.
[[noreturn]] static void end_music_process(int tune) {
    ProcessesState::Music &music = processes.music;
    if (music.ending_claimed.exchange(1))
        for (;;)
            pause();
    int render_status = 0;
    while (waitpid(peer_pid, &render_status, 0) < 0 && errno == EINTR)
        ;
    say_failed_start(render_status);
    if (music.have_desktop && render_may_have_left_mode(render_status))
        restore_desktop_mode(music.desktop.screen, &music.desktop.mode);
    if (music.have_desktop_crtc && render_may_have_left_mode(render_status))
        restore_desktop_crtc(music.desktop_crtc.screen, &music.desktop_crtc.crtc);
    int request = music.request ? music.request : music.request_at_render.load();
    int status = demo_status(request, tune, render_status);
    if (status < 0)
        die_by(-status);
    fflush(stdout);
    // Not exit(): the main thread may still be inside the player, which the library destructors
    // would pull away from under it.
    _exit(status);
}

// The watch: a thread that waits for the gate to close (the render process gone, however it
// went). The main thread sees that itself within milliseconds unless it is held inside the
// player; then, a moment later, the watch ends the process in its place.
static void *watch_render_process(void *arg) {
    int gate = (int)(intptr_t)arg;
    struct pollfd p = {gate, 0, 0};
    while (!(p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        if (poll(&p, 1, -1) < 0 && errno != EINTR)
            return nullptr;
    for (int held = 0; held < 100; held = processes.music.in_player ? held + 10 : 0) {
        if (processes.music.ending_claimed)
            return nullptr;
        usleep(10000);
    }
    // The main thread is held and reads nothing more: what is left on the gate is the watch's.
    read_gate_to_its_end(gate);
    end_music_process(-1);
}

// The player's hook, called when the gate is readable: one record, and what it asks of the
// player. The gate's end, or the render process's last record, stops it.
static int follow_gate_record(int gate) {
    GateRecord record;
    if (!gate_receive(gate, &record))
        return MUSIC_STOPPED;
    note_record(record);
    if (record.tag == GATE_END)
        return MUSIC_STOPPED;
    if (record.tag == GATE_CLOCK) {
        processes.music.clock_origin = clock_record_origin(record);
        // Only a move of the clock (a seek, a loop back) plays the span again.
        processes.music.clock_told = t_follow_clock(processes.music.clock_origin, record.paused);
    } else if (record.tag == GATE_RELOAD) {
        t_reload_tune();
    }
    return 0;
}

// Once the span has played (or the tune is over), the pictures go on, silent, until the render
// process moves its clock (a loop back to the span's start, a seek): then 1, and the span plays
// again from where the clock is. 0 when the render process ends first.
static int wait_for_the_clock(int gate) {
    processes.music.clock_told = 0;
    while (!processes.music.clock_told) {
        struct pollfd p = {gate, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (follow_gate_record(gate) == MUSIC_STOPPED) {
            read_gate_to_its_end(gate);
            return 0;
        }
    }
    return processes.music.clock_told;
}

static int play_span(const MusicPolicy &policy) {
    processes.music.in_player = 1;
    int tune = t_play_span(policy.from_ms, policy.to_ms);
    processes.music.in_player = 0;
    return tune;
}

[[noreturn]] static void music_process(int gate, const MusicPolicy &policy) {
    prctl(PR_SET_NAME, "plovika-music");
    catch_requests_with(music_on_signal);
    // A device that goes away under the player (a FIFO whose reader closed it) is a failed write
    // to report, not a death by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    pthread_t watch;
    if (pthread_create(&watch, nullptr, watch_render_process, (void *)(intptr_t)gate) == 0)
        pthread_detach(watch);
    int tune = -1;
    if (wait_for_go(gate)) {
        music_stop_fd = gate;
        music_control = follow_gate_record;
        music_loop = policy.loop;
        if (policy.mute)
            sound_select("null");
        tune = play_span(policy);
        while (tune == MUSIC_PLAYED && wait_for_the_clock(gate))
            tune = play_span(policy);
        if (tune != MUSIC_PLAYED)
            read_gate_to_its_end(gate);
    }
    end_music_process(tune);
}

void split_processes(const MusicPolicy &policy) {
    // The split comes before any X or GL: a process that forks after making a GL context cannot
    // draw in the child, and the picture loading must not hold up the music's start.
    int gate[2] = {-1, -1};
    // Without this pipe the clock starts at the go.
    int playing[2] = {-1, -1};
    pid_t music = getpid();
    if (pipe2(gate, O_CLOEXEC) == 0) {
        if (pipe2(playing, O_CLOEXEC) != 0)
            playing[0] = playing[1] = -1;
        pid = fork();
    } else {
        pid = -1;
    }
    if (pid == -1) {
        say_line("Could not start the music process: the demo plays without sound");
        for (int fd : {gate[0], gate[1], playing[0], playing[1]})
            if (fd >= 0)
                close(fd);
        pid = 0;
        peer_pid = -1;
        become_render_process();
        return;
    }
    if (pid != 0) {
        peer_pid = pid;
        close(gate[1]);
        if (playing[0] >= 0)
            close(playing[0]);
        music_playing_fd = playing[1];
        music_process(gate[0], policy);
    }
    peer_pid = music;
    close(gate[0]);
    processes.render.gate_fd = gate[1];
    if (playing[1] >= 0)
        close(playing[1]);
    processes.render.playing_fd = playing[0];
    become_render_process();
}
