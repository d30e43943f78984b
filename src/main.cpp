// Demo control: owns the split into a music process and a render process, the demo clock, and
// the scene timeline that draws every frame from the assets it loads into each GL context.
#include "main.h"

#include "capture.h"
#include "datadir.h"
#include "fd_io.h"
#include "loleffekter.h"
#include "message.h"
#include "mode_restore.h"
#include "options.h"
#include "png_load.h"
#include "sound.h"
#include "util.h"
#include "vorbis.h"
#include "xlib.h"

#include <GL/gl.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

pid_t pid;
pid_t peer_pid = -1;
long long starttime;
float t_time;
float dude;
int no_flash;
void (*present_frame)() = swapGLWindow;

long long ms_from_timespec(const struct timespec &ts) {
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The monotonic clock: a step of the wall clock (NTP, a manual change) must not move the timeline.
long long monotonic_clock_ms() {
    return monotonic_ns() / 1000000;
}

long long (*clock_reading)() = monotonic_clock_ms;

double getTime() {
    return (double)(clock_reading() - starttime);
}

void key(unsigned char k) {
    if (k == 27) {
        if (peer_pid > 0)
            kill(peer_pid, SIGINT);
        exit(0);
    }
}

// The pictures in slot order: decoded once at start-up, uploaded into every new context.
static const char *const picture_paths[] = {"pictures/lol.png",    "pictures/back.png",
                                            "pictures/test.png",   "pictures/scroll.png",
                                            "pictures/lolsex.png", "pictures/error.png"};
static const int picture_count = 6;

void load_textures() {
    make_texture();
    for (int i = 0; i < picture_count; i++)
        load_tex(picture_paths[i], i);
}

void initGL() {
    glBlendFunc(GL_ONE_MINUS_SRC_COLOR, GL_SRC_COLOR);
    load_textures();
    resizeGLScene(GLWin.width, GLWin.height);
}

// A textured quad in the z = 0 plane with the picture's top row on its top edge.
static void picture_quad(int slot, float x, float y) {
    glBindTexture(GL_TEXTURE_2D, textures[slot].gl_name);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 1);
    glVertex3f(-x, -y, 0);
    glTexCoord2f(0, 0);
    glVertex3f(-x, y, 0);
    glTexCoord2f(1, 0);
    glVertex3f(x, y, 0);
    glTexCoord2f(1, 1);
    glVertex3f(x, -y, 0);
    glEnd();
}

// Section 1: the grid fades in.
static void draw_fade_in() {
    glEnable(GL_TEXTURE_2D);
    glLoadIdentity();
    glTranslatef(0, 0, -60);
    float c = t_time / 5000;
    glColor3f(c, c, c);
    draw_distortion(64, dude, 4, 4, 2);
    // The overlay lies in the eye plane, in front of the near plane: it is clipped away whole.
    glEnable(GL_BLEND);
    glLoadIdentity();
    glColor3f(1, 1, 1);
    picture_quad(0, 1, 1);
    glDisable(GL_BLEND);
}

// Section 2: a grid of sine bands with the banner scrolling across it.
static void draw_banner() {
    glLoadIdentity();
    glTranslatef(0, 0, -40);
    draw_distortion(64, dude, 7, 4, 1);
    glBlendFunc(GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR);
    glEnable(GL_BLEND);
    glLoadIdentity();
    glTranslatef(45 - t_time / 500, 0.4f, -4);
    picture_quad(3, 10, 2);
}

// What both halves of section 3 begin with: the flashing background and the shared translation.
static void flash_background() {
    float v = (float)sin(t_time / 50.0);
    // Without the strobe the flash keeps its timing but swings only a little around middle grey.
    if (no_flash)
        v = (float)(0.5 + 0.05 * v);
    // Set after this frame's clear, so the flash shows one frame late.
    glClearColor(v, v, v, 1);
    glBlendFunc(GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR);
    glEnable(GL_BLEND);
    glLoadIdentity();
    glTranslatef(0, 0, (float)(0.1 * sin(t_time / 10.0) - 71.3));
}

// Section 3a: the flashing grid, its phase jumping by a random whole number each frame.
static void draw_flash_grid() {
    flash_background();
    float quotient = t_time / 1000;
    float phase = (float)(quotient + (rand() % 3));
    draw_distortion(64, phase, 5, 4, 1);
}

// Section 3b: the picture behind the tile grid.
static void draw_flash_picture() {
    flash_background();
    // A context made by a window switch starts with texturing off, and the grid that would turn
    // it on comes after this picture.
    glEnable(GL_TEXTURE_2D);
    glTranslatef(0, 0, 68);
    picture_quad(1, 1.6f, 1);
    glBlendFunc(GL_ONE_MINUS_SRC_COLOR, GL_SRC_COLOR);
    glEnable(GL_BLEND);
    glLoadIdentity();
    glTranslatef(0, 0, -70);
    draw_distortion(64, dude, 8, 4, 2);
}

// Section 4: the closing card, from 64 s with the last banner in front of it.
static void draw_final() {
    glDisable(GL_BLEND);
    glEnable(GL_DEPTH_TEST);
    // No grid draws from here on, so a context made after 60 s would otherwise show the final
    // pictures untextured.
    glEnable(GL_TEXTURE_2D);
    glLoadIdentity();
    glTranslatef(0, 0, -2);
    picture_quad(4, 1, 1);
}

static void draw_final_banner() {
    draw_final();
    glLoadIdentity();
    glTranslatef(0, 0, -1.9f);
    picture_quad(5, 0.5f, 0.125f);
}

// Each row covers the milliseconds after `after` up to and including `until`: a frame on a
// bound's exact millisecond belongs to the row below it.
const TimelineSection timeline[] = {
    {"fade-in", 0, 8500, draw_fade_in},
    {"banner", 8500, 28000, draw_banner},
    {"flash-grid", 28000, 32000, draw_flash_grid},
    {"flash-picture", 32000, 60000, draw_flash_picture},
    {"final", 60000, 64000, draw_final},
    {"final-banner", 64000, -1, draw_final_banner},
};
const int timeline_length = sizeof timeline / sizeof timeline[0];

int timeline_section(float ms) {
    for (int i = 0; i < timeline_length; i++) {
        const TimelineSection &row = timeline[i];
        if (ms > row.after && (row.until < 0 || ms <= row.until))
            return i;
    }
    return -1;
}

void drawGLScene() {
    t_time = (float)getTime();
    clear_letterbox_bars();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    int section = timeline_section(t_time);
    if (section >= 0)
        timeline[section].draw();

    dude = (float)(dude + 0.01);
    present_frame();
}

// --- The process split ------------------------------------------------------------------------
//
// The music process is the one the user started; the render process is its child. They are tied
// by the gate, a pipe from the render process to the music process that stays open for the
// render process's whole life: first the desktop's video mode (before the render process switches
// away from it), then the go when the first frame is about to be drawn, then nothing until its
// end of file, which the music process sees within milliseconds however the render process ended.
// The render process in turn dies with its parent (PR_SET_PDEATHSIG), so neither outlives the
// other.

// What the gate carries before the go: the mode to put back if the render process cannot.
struct ModeRecord {
    char tag; // 'M'; the go is the single byte 'G'
    int screen;
    XF86VidModeModeInfo mode;
};

static int gate_fd = -1; // the render process's end of the gate, -1 without a music process
// The render process's status when its X connection broke.
static const int LOST_DISPLAY = 3;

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

static void gate_write(const void *data, size_t len) {
    if (gate_fd >= 0)
        write_fully(gate_fd, data, len);
}

static int go_sent;

// Told by the window module before it can switch the video mode away from the desktop's. Only
// the first report goes out: the desktop's mode stays the same, and after the go the gate must
// stay quiet, since the music process stops at the first thing it can read.
static void report_desktop_mode(int screen, const XF86VidModeModeInfo *mode) {
    static int reported;
    if (reported || go_sent)
        return;
    reported = 1;
    ModeRecord record = {};
    record.tag = 'M';
    record.screen = screen;
    record.mode = *mode;
    // The mode line's private data is the server's, meaningless in another connection.
    record.mode.privsize = 0;
    record.mode.c_private = nullptr;
    gate_write(&record, sizeof record);
}

// The render process's only way out: the window closed (which restores the video mode and
// releases the grabs), then the music process told by its id, and nothing else signalled.
[[noreturn]] static void end_render_process(int status) {
    killGLWindow();
    // A render process that could not open its window has no demo to end: the music process
    // learns that from the gate alone and gives its status 1.
    if (status == 0 && peer_pid > 0 && getppid() == peer_pid)
        kill(peer_pid, SIGINT);
    exit(status);
}

// Xlib ends a process whose connection broke; ours then says so with a status of its own, so that
// the music process knows the mode may still be switched (the server may still be there: a
// killed client connection).
static int display_lost(Display *) {
    say_line("Lost the connection to the X server");
    _exit(LOST_DISPLAY);
}

// --- The clock starts with the first sample ----------------------------------------------------
//
// A sound server does not play the first samples the moment they are written (through PipeWire
// they came 80 ms after the go): the clock starts when the music process says its first sample
// began to play, through a pipe of its own (music to render) made next to the gate.

static int playing_fd = -1; // the render process's end, -1 without a music process

// The start reading to take, `go` being the reading at the go: the music process's record when
// it comes within half a second and is sane (not in the future, not before the go minus a
// second), else the reading at the time the wait ended.
static long long first_sample_reading(long long go) {
    if (playing_fd < 0)
        return go;
    long long record = 0;
    size_t got = 0;
    long long deadline = monotonic_clock_ms() + 500;
    while (got < sizeof record) {
        long long left = deadline - monotonic_clock_ms();
        struct pollfd p = {playing_fd, POLLIN, 0};
        if (left <= 0 || (poll(&p, 1, (int)left) < 0 && errno != EINTR))
            break;
        if (!p.revents)
            continue;
        ssize_t n = read(playing_fd, (char *)&record + got, sizeof record - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(playing_fd);
    playing_fd = -1;
    long long now = clock_reading();
    if (got == sizeof record && record <= now && record >= go - 1000)
        return record;
    return now;
}

[[noreturn]] static void render_process() {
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

    // Decoding overlaps opening the display and loading the GL driver.
    start_picture_decoding(picture_paths, picture_count);
    if (!createGLWindow("PLOVIKA", 640, 480, !options.windowed))
        end_render_process(1);
    starttime = clock_reading();
    gate_write("G", 1);
    go_sent = 1;
    starttime = first_sample_reading(starttime);
    glMainLoop("PLOVIKA", 640, 480);
    end_render_process(0);
}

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
// it there and then, as it always has, since the render process has already put the mode back. A
// termination request from anyone else goes on to the render process, which ends the demo (mode
// restored) and then signals back.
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

// Reads the gate up to the go. Returns 1 on the go, 0 when the gate closed first (the render
// process ended before its first frame); a mode record met on the way is kept in `record`.
static int wait_for_go(int gate, ModeRecord *record, int *have_mode) {
    for (;;) {
        char tag;
        if (read_fully(gate, &tag, 1) != 1)
            return 0;
        if (tag == 'G')
            return 1;
        if (tag != 'M' ||
            read_fully(gate, (char *)record + 1, sizeof *record - 1) != sizeof *record - 1)
            return 0;
        *have_mode = 1;
    }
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

[[noreturn]] static void music_process(int gate) {
    prctl(PR_SET_NAME, "plovika-music");
    music_catch_termination();
    ModeRecord record = {};
    int have_mode = 0;
    int tune = 1;
    if (!wait_for_go(gate, &record, &have_mode)) {
        // Ended during the loading, the demo is ended as during the music; a render process that
        // failed to open its window sends nothing, and the status is 1.
        if (demo_ended)
            tune = -1;
    } else {
        music_stop_fd = gate;
        if (options.mute)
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
    // A render process that ended through its own way out has put the desktop mode back, and one
    // that could not open its window (status 1) never switched it. A signal or a lost connection
    // left it as it was.
    int switched_left = WIFSIGNALED(render_status) ||
                        (WIFEXITED(render_status) && WEXITSTATUS(render_status) == LOST_DISPLAY);
    if (have_mode && switched_left)
        restore_desktop_mode(record.screen, &record.mode);
    end_music_process(tune);
}

int plovika_main(int argc, char **argv) {
    // Status lines must reach a file or pipe even though the process ends by a signal.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = parse_options(argc, argv);
    if (status >= 0)
        return status;
    if (!enter_data_dir())
        return 1;
    if (options.capture)
        return capture_demo();

    // The split comes before any X or GL: a process that forks after making a GL context cannot
    // draw in the child, and the picture loading must not hold up the music's start.
    int gate[2] = {-1, -1};
    // Without this pipe the clock starts at the go, as it did before.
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
        render_process();
    }
    if (pid != 0) {
        peer_pid = pid;
        close(gate[1]);
        if (playing[0] >= 0)
            close(playing[0]);
        music_playing_fd = playing[1];
        music_process(gate[0]);
    }
    peer_pid = music;
    close(gate[0]);
    gate_fd = gate[1];
    if (playing[1] >= 0)
        close(playing[1]);
    playing_fd = playing[0];
    render_process();
}
