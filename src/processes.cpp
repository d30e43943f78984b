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
#include "sound.h"
#include "vorbis.h"
#include "xlib.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <poll.h>
#include <sys/prctl.h>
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
    }
    return payload + 1;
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

// --- Both processes ----------------------------------------------------------------------------

// The termination requests both processes answer: SIGTERM, SIGHUP, and SIGINT unless it came in
// ignored from whoever started us (then it stays ignored).
static void catch_requests_with(const struct sigaction &sa) {
    struct sigaction previous_int;
    sigaction(SIGINT, nullptr, &previous_int);
    if (previous_int.sa_handler != SIG_IGN)
        sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// --- The render process ------------------------------------------------------------------------

static int gate_fd = -1;    // the render process's end of the gate, -1 without a music process
static int playing_fd = -1; // its end of the first-sample pipe, -1 without a music process
static int go_sent;

static void end_on_signal(int) {
    requestExit();
}

// Termination requests from outside would otherwise end the render process with the video mode
// still switched; with these the loop ends its pass and the window is closed properly first.
static void catch_termination() {
    struct sigaction sa = {};
    sa.sa_handler = end_on_signal;
    // Restarted, so that a picture being read when the signal comes still loads whole.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    catch_requests_with(sa);
}

static void gate_send(const GateRecord &record) {
    if (gate_fd < 0)
        return;
    unsigned char bytes[GATE_RECORD_MAX];
    write_fully(gate_fd, bytes, encode_gate_record(record, bytes));
}

// Told by the window module before it can switch the video mode away from the desktop's. Only
// the first report goes out: the desktop's mode stays the same, and after the go the gate must
// stay quiet, since the music process stops at the first thing it can read.
static void report_desktop_mode(int screen, const XF86VidModeModeInfo *mode) {
    static int reported;
    if (reported || go_sent)
        return;
    reported = 1;
    GateRecord record = {};
    record.tag = GATE_MODE;
    record.screen = screen;
    record.mode = *mode;
    gate_send(record);
}

// Xlib ends a process whose connection broke; ours then says so with a status of its own, so that
// the music process knows the mode may still be switched (the server may still be there: a
// killed client connection).
static int display_lost(Display *) {
    say_line("Lost the connection to the X server");
    _exit(RENDER_MAY_BE_SWITCHED);
}

void end_render_process(int status) {
    killGLWindow();
    // A render process that could not open its window (RENDER_NO_WINDOW) has no demo to end: the
    // music process learns that from the gate alone and gives its status 1.
    if (status == RENDER_ENDED && peer_pid > 0 && getppid() == peer_pid)
        kill(peer_pid, SIGINT);
    exit(status);
}

// A sound server does not play the first samples the moment they are written (through PipeWire
// they came 80 ms after the go): the clock starts when the music process says its first sample
// began to play, through a pipe of its own (music to render) made next to the gate.
long long music_go(long long go) {
    GateRecord record = {};
    record.tag = GATE_GO;
    gate_send(record);
    go_sent = 1;
    if (playing_fd < 0)
        return go;
    unsigned char bytes[FIRST_SAMPLE_RECORD_SIZE];
    size_t got = 0;
    long long deadline = monotonic_clock_ms() + 500;
    while (got < sizeof bytes) {
        long long left = deadline - monotonic_clock_ms();
        struct pollfd p = {playing_fd, POLLIN, 0};
        if (left <= 0 || (poll(&p, 1, (int)left) < 0 && errno != EINTR))
            break;
        if (!p.revents)
            continue;
        ssize_t n = read(playing_fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(playing_fd);
    playing_fd = -1;
    int whole = got == sizeof bytes;
    return first_sample_start(go, clock_reading(), whole, whole ? decode_first_sample(bytes) : 0);
}

static void become_render_process() {
    if (peer_pid > 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The music process may have gone between the fork and the line above.
        if (getppid() != peer_pid)
            requestExit();
    }
    catch_termination();
    // A music process already gone must not take the render process down by SIGPIPE with the
    // mode switched: a write to the gate then just fails.
    signal(SIGPIPE, SIG_IGN);
    desktop_mode_hook = report_desktop_mode;
    XSetIOErrorHandler(display_lost);
}

// --- The music process -------------------------------------------------------------------------

// The music process's state as its signal handler sees it.
static volatile sig_atomic_t
    outside_signal;                      // first termination request not from the render process
static volatile sig_atomic_t playing;    // past the go, with the tune not over yet
static volatile sig_atomic_t tune_over;  // the tune played to its end or could not play
static volatile sig_atomic_t demo_ended; // the render process's final SIGINT came

// Dies by `sig` as a process without a handler would; also from inside a handler, where `sig`
// is blocked until the handler returns.
static void die_by(int sig) {
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

// The render process's SIGINT while the music plays is the demo's end: the music process dies of
// it there and then, since the render process has already put the mode back. A termination
// request from anyone else goes on to the render process, which ends the demo (mode restored) and
// then signals back.
static void music_on_signal(int sig, siginfo_t *info, void *) {
    bool from_render = peer_pid > 0 && info && info->si_pid == peer_pid;
    if (!from_render) {
        if (!outside_signal)
            outside_signal = sig;
        if (peer_pid > 0)
            kill(peer_pid, SIGTERM);
        return;
    }
    demo_ended = 1;
    if (playing && !tune_over)
        die_by(outside_signal ? outside_signal : sig);
}

static void music_catch_termination() {
    struct sigaction sa = {};
    sa.sa_sigaction = music_on_signal;
    sigemptyset(&sa.sa_mask);
    // Restarted: a read of the tune or a wait at the gate goes on after the signal.
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    catch_requests_with(sa);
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

// Reads the gate up to the go. Returns 1 on the go, 0 when the gate closed first (the render
// process ended before its first frame); a mode record met on the way is kept in `mode`.
static int wait_for_go(int gate, GateRecord *mode, int *have_mode) {
    GateRecord record;
    while (gate_receive(gate, &record)) {
        if (record.tag == GATE_GO)
            return 1;
        *mode = record;
        *have_mode = 1;
    }
    return 0;
}

// Blocks until the render process has closed its end of the gate, however it ended.
static void wait_for_gate_closed(int gate) {
    char c;
    while (read_fully(gate, &c, 1) == 1)
        ;
}

// The music process's only way out, once the render process is gone. `tune` is what the player
// made of the tune: 0 played to its end, 1 could not play, -1 still playing when the demo ended.
// Once the music is over its status stands, whatever ends the demo afterwards.
[[noreturn]] static void end_music_process(int tune) {
    if (tune >= 0 && (tune_over || !outside_signal))
        exit(tune);
    int sig = outside_signal ? outside_signal : SIGINT;
    struct sigaction current;
    sigaction(sig, nullptr, &current);
    // A SIGINT that came in ignored stays ignored: the status a shell gives an interrupted command.
    if (current.sa_handler == SIG_IGN)
        exit(128 + sig);
    die_by(sig);
    exit(128 + sig);
}

[[noreturn]] static void music_process(int gate, const MusicPolicy &policy) {
    prctl(PR_SET_NAME, "plovika-music");
    music_catch_termination();
    GateRecord mode = {};
    int have_mode = 0;
    int tune = 1;
    if (!wait_for_go(gate, &mode, &have_mode)) {
        // Ended during the loading, the demo is ended as during the music; a render process that
        // failed to open its window sends nothing, and the status is 1.
        if (demo_ended)
            tune = -1;
    } else {
        music_stop_fd = gate;
        if (policy.mute)
            sound_select("null");
        playing = 1;
        int played = t_play_music();
        if (played == MUSIC_STOPPED) {
            tune = -1;
        } else {
            tune = played;
            tune_over = 1;
            // The gate is still open: the pictures go on, silent, until the demo ends.
            wait_for_gate_closed(gate);
        }
    }
    close(gate);
    int render_status = 0;
    while (waitpid(peer_pid, &render_status, 0) < 0 && errno == EINTR)
        ;
    if (have_mode && render_may_have_left_mode(render_status))
        restore_desktop_mode(mode.screen, &mode.mode);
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
    gate_fd = gate[1];
    if (playing[1] >= 0)
        close(playing[1]);
    playing_fd = playing[0];
    become_render_process();
}
