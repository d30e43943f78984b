// Demo control: owns the split into a music process and a render process, the demo clock, and
// the scene timeline that draws every frame from the assets it loads into each GL context.
#include "main.h"

#include "datadir.h"
#include "loleffekter.h"
#include "options.h"
#include "png_load.h"
#include "vorbis.h"
#include "xlib.h"

#include <GL/gl.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

pid_t pid;
long long starttime;
float t_time;
float dude;
int no_flash;
void (*present_frame)() = swapGLWindow;

long long ms_from_timeval(const struct timeval &tv) {
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

long long wall_clock_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return ms_from_timeval(tv);
}

long long (*clock_reading)() = wall_clock_ms;

double getTime() {
    return (double)(clock_reading() - starttime);
}

void key(unsigned char k) {
    if (k == 27) {
        kill(pid, SIGINT);
        exit(0);
    }
}

void load_textures() {
    // The checkerboard comes first: it leaves the unpack alignment at 1 for the pictures' rows.
    make_texture();
    load_tex("pictures/lol.png", 0);
    load_tex("pictures/back.png", 1);
    load_tex("pictures/test.png", 2);
    load_tex("pictures/scroll.png", 3);
    load_tex("pictures/lolsex.png", 4);
    load_tex("pictures/error.png", 5);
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

static void end_on_signal(int) {
    requestExit();
}

// Termination requests from outside would otherwise end the render process with the video mode
// still switched; with these the loop ends its pass and the window is closed properly first.
static void catch_termination(struct sigaction *previous_int) {
    struct sigaction sa = {};
    sa.sa_handler = end_on_signal;
    // Restarted, so that a picture being read when the signal comes still loads whole.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, nullptr, previous_int);
    // A SIGINT ignored by whoever started us stays ignored.
    if (previous_int->sa_handler != SIG_IGN)
        sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// The music process waits at the gate until the render process has its pictures loaded and its
// clock started, so that both begin together. A gate that closes without the go means the render
// process failed before its first frame.
[[noreturn]] static void music_process(int gate) {
    char go = 0;
    ssize_t n;
    do {
        n = read(gate, &go, 1);
    } while (n < 0 && errno == EINTR);
    close(gate);
    if (n != 1)
        exit(1);
    exit(t_play_music());
}

int plovika_main(int argc, char **argv) {
    // Status lines must reach a file or pipe even though the process ends by a signal.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int status = parse_options(argc, argv);
    if (status >= 0)
        return status;
    if (!enter_data_dir())
        return 1;

    // The split comes before any X or GL: a process that forks after making a GL context cannot
    // draw in the child, and the picture loading must not hold up the music's start.
    int gate[2] = {-1, -1};
    if (pipe(gate) == 0) {
        pid = fork();
    } else {
        pid = -1;
    }
    if (pid == -1) {
        fprintf(stderr, "Could not start the music process: the demo plays without sound\n");
        if (gate[0] >= 0) {
            close(gate[0]);
            close(gate[1]);
        }
        gate[1] = -1;
        pid = 0;
    } else if (pid != 0) {
        close(gate[1]);
        music_process(gate[0]);
    } else {
        close(gate[0]);
    }

    struct sigaction previous_int;
    catch_termination(&previous_int);

    if (!createGLWindow("PLOVIKA", 640, 480, !options.windowed))
        exit(1);
    starttime = clock_reading();
    if (gate[1] >= 0) {
        // A music process that is already gone (a Ctrl-C to the whole group while the pictures
        // loaded) must not take the render process down by SIGPIPE with the mode still switched.
        struct sigaction ignore = {}, previous_pipe;
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous_pipe);
        ssize_t n;
        do {
            n = write(gate[1], "g", 1);
        } while (n < 0 && errno == EINTR);
        close(gate[1]);
        sigaction(SIGPIPE, &previous_pipe, nullptr);
    }

    glMainLoop("PLOVIKA", 640, 480);
    killGLWindow();
    sigaction(SIGINT, &previous_int, nullptr);
    kill(0, SIGINT);
    return 0;
}
