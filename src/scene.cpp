// SPDX-License-Identifier: MIT
// The scene: owns the demo clock and the frame-driver seam, the assets loaded into each GL
// context, the timeline that draws every frame, the projection with its letterbox, and the GL
// state that carries from frame to frame.
#include "main.h"

#include "loleffekter.h"
#include "png_load.h"
#include "scene_time.h"
#include "util.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <cmath>

float t_time;
float dude;
int no_flash;

long long ms_from_timespec(const struct timespec &ts) {
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// The monotonic clock: a step of the wall clock (NTP, a manual change) must not move the timeline.
long long monotonic_clock_ms() {
    return monotonic_ns() / 1000000;
}

// The module's own state, in one record: what drives the frames, the projection's box, what the
// current context carries from the last frame, and the frame being drawn.
struct SceneState {
    // Until a driver says otherwise: the monotonic clock from 0, no drawable to show frames in.
    FrameDriver driver = {monotonic_clock_ms, nullptr, 640, 480, 0, 0};

    // The 4:3 picture inside a letterboxed drawable, and whether the last projection set one up.
    int letterboxed;
    int box_x, box_y, box_width, box_height;

    // What the scene knows of the current context, so that a frame can find out whether the
    // state the last frame left is the one its step should find: the row the last frame drew
    // (-1 for none), whether no frame has been drawn in this context yet, and the clear colour's
    // grey.
    int carried_row = -1;
    int context_fresh = 1;
    float clear_grey;

    // The step of the frame being drawn and the row of the timeline it draws.
    long long frame_step;
    int frame_row = -1;
};
static SceneState scene;

void use_frame_driver(const FrameDriver &d) {
    scene.driver = d;
}

const FrameDriver &frame_driver() {
    return scene.driver;
}

double getTime() {
    return (double)(scene.driver.clock() - scene.driver.start);
}

// The pictures (picture_table.h): decoded once at start-up, uploaded into every new context.
void start_scene_picture_decoding() {
    const char *paths[picture_count];
    for (int i = 0; i < picture_count; i++)
        paths[i] = pictures[i].path;
    start_picture_decoding(paths, picture_count);
}

void load_textures() {
    make_texture();
    for (int i = 0; i < picture_count; i++)
        load_tex(pictures[i].path, pictures[i].slot);
}

// ---- The projection, with the 4:3 picture kept inside a drawable of another shape.

// Clears the bars black and limits the frame's own clear to the picture, since the section-3
// flash changes the clear colour.
static void clear_letterbox_bars(float grey) {
    if (!scene.letterboxed)
        return;
    glDisable(GL_SCISSOR_TEST);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(grey, grey, grey, 1);
    glScissor(scene.box_x, scene.box_y, scene.box_width, scene.box_height);
    glEnable(GL_SCISSOR_TEST);
}

void letterbox_rect(unsigned int width, unsigned int height, int *x, int *y, int *w, int *h) {
    unsigned long long sw = width, sh = height;
    if (sw * 3 > sh * 4) {
        *h = (int)sh;
        *w = (int)((sh * 4 + 1) / 3);
    } else {
        *w = (int)sw;
        *h = (int)((sw * 3 + 2) / 4);
    }
    if (*w > (int)width)
        *w = (int)width;
    if (*h > (int)height)
        *h = (int)height;
    *x = ((int)width - *w) / 2;
    *y = ((int)height - *h) / 2;
}

void resizeGLScene(unsigned int width, unsigned int height) {
    if (height == 0)
        height = 1;
    int x = 0, y = 0, w = (int)width, h = (int)height;
    if (scene.driver.letterbox)
        letterbox_rect(width, height, &x, &y, &w, &h);
    if (w == (int)width && h == (int)height) {
        if (scene.letterboxed)
            glDisable(GL_SCISSOR_TEST);
        scene.letterboxed = 0;
        glViewport(0, 0, width, height);
    } else {
        scene.letterboxed = 1;
        scene.box_x = x, scene.box_y = y, scene.box_width = w, scene.box_height = h;
        glViewport(x, y, w, h);
    }
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // The near plane is the single-precision 0.1, widened.
    gluPerspective(40.0, (GLfloat)w / (GLfloat)h, (double)0.1f, 100.0);
    glMatrixMode(GL_MODELVIEW);
}

// ---- The timeline.

static void set_clear_grey(float v) {
    glClearColor(v, v, v, 1);
    scene.clear_grey = v;
}

// The blend function every context starts the timeline with.
static void initial_blend_function() {
    glBlendFunc(GL_ONE_MINUS_SRC_COLOR, GL_SRC_COLOR);
}

void initGL() {
    initial_blend_function();
    load_textures();
    // A new context has no scissor, whatever the last projection set up.
    scene.letterboxed = 0;
    resizeGLScene(scene.driver.width, scene.driver.height);
    // GL's initial state: the first frame here finds what a new context gives it.
    scene.carried_row = -1;
    scene.context_fresh = 1;
    scene.clear_grey = 0;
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

// How many steps the frame's section has gone on before the frame's step: 0 in the first step
// that begins inside it (and in a step that began before it, which only rates above 60 a second
// draw inside the section).
static long long steps_into_section() {
    long long first = scene_step_at(timeline[scene.frame_row].after) + 1;
    return scene.frame_step > first ? scene.frame_step - first : 0;
}

// The background's grey that the flash of step n sets.
static float flash_grey(long long n) {
    float v = (float)sin((double)(float)scene_step_start(n) / 50.0);
    // Without the strobe the flash keeps its timing but swings only a little around middle grey.
    if (no_flash)
        v = (float)(0.5 + 0.05 * v);
    return v;
}

// What both halves of section 3 begin with: the flashing background and the shared translation.
static void flash_background() {
    // Set after this frame's clear, so the flash shows one step late.
    set_clear_grey(flash_grey(scene.frame_step));
    glBlendFunc(GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR);
    glEnable(GL_BLEND);
    glLoadIdentity();
    glTranslatef(0, 0, (float)(0.1 * sin(t_time / 10.0) - 71.3));
}

// Section 3a: the flashing grid, its phase jumping by a random whole number each step.
static void draw_flash_grid() {
    flash_background();
    float quotient = t_time / 1000;
    float phase = (float)(quotient + (demo_random(steps_into_section()) % 3));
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
    {"fade-in", "1", 0, 8500, draw_fade_in, nullptr},
    {"banner", "2", 8500, 28000, draw_banner, nullptr},
    {"flash-grid", "3a", 28000, 32000, draw_flash_grid, flash_grey},
    {"flash-picture", "3b", 32000, 60000, draw_flash_picture, flash_grey},
    {"final", "4", 60000, 64000, draw_final, nullptr},
    {"final-banner", "4", 64000, -1, draw_final_banner, nullptr},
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

void strobe_span(int *after, int *until) {
    *after = *until = 0;
    for (int i = 0; i < timeline_length; i++) {
        if (timeline[i].draw != draw_flash_grid)
            continue;
        if (*after == *until)
            *after = timeline[i].after;
        *until = timeline[i].until;
    }
}

// Only the open-ended last row holds a still picture: the closing card with its banner, drawn
// from the pictures alone, with nothing that moves with the clock or the frame count.
int scene_frame_changes(double ms_last, double ms_now) {
    int last = timeline_section((float)ms_last);
    int now = timeline_section((float)ms_now);
    return last != now || last != timeline_length - 1 || timeline[last].until >= 0;
}

// The grey a frame of step n clears to: the one the last step before it left, from the rows
// whose sections set it; black before any did.
static float clear_grey_before(long long n) {
    if (n <= 0)
        return 0;
    long long before = n - 1;
    int row = timeline_section((float)scene_step_start(before));
    for (int r = row; r >= 0; r--) {
        if (!timeline[r].clear_grey)
            continue;
        // A row below the step's own left its last step's grey.
        long long last = r == row ? before : scene_step_at(timeline[r].until);
        return timeline[r].clear_grey(last);
    }
    return 0;
}

// Goes through the draw of `row` for step n without drawing anything, for the GL state it leaves.
static void draw_for_state(int row, long long n) {
    float time = t_time, phase = dude;
    long long step = scene.frame_step;
    int drawn_row = scene.frame_row;
    t_time = (float)scene_step_start(n);
    dude = warp_phase(n);
    scene.frame_step = n;
    scene.frame_row = row;
    // Culling every facet keeps the quads from being drawn, or recorded in feedback mode, and
    // costs no fragment work. The scene uses no culling of its own.
    glCullFace(GL_FRONT_AND_BACK);
    glEnable(GL_CULL_FACE);
    timeline[row].draw();
    glDisable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    t_time = time;
    dude = phase;
    scene.frame_step = step;
    scene.frame_row = drawn_row;
}

// Puts the GL state that carries from frame to frame where a 60 fps run leaves it for step n: as
// the frame of step n - 1 leaves it. Every row sets what it relies on from a context's initial
// state, and the rows come in time order, so drawing that one frame from the initial state
// gives what the whole run before would have left. Only the clear colour, which a row may leave
// alone for many steps, is taken from its own model.
static void carry_state_into(long long n) {
    glDisable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_TEXTURE_2D);
    initial_blend_function();
    glColor3f(1, 1, 1);
    int row = n > 0 ? timeline_section((float)scene_step_start(n - 1)) : -1;
    if (row >= 0)
        draw_for_state(row, n - 1);
    scene.carried_row = row;
    scene.context_fresh = 0;
    set_clear_grey(clear_grey_before(n));
}

void prepare_scene_at(double ms) {
    t_time = (float)ms;
    scene.frame_step = scene_step_at(ms);
    dude = warp_phase(scene.frame_step);
    carry_state_into(scene.frame_step);
}

void drawGLScene() {
    t_time = (float)getTime();
    scene.frame_step = scene_step_at(t_time);
    dude = warp_phase(scene.frame_step);
    // A frame rate other than 60 a second, or a jump of the clock, finds the state of another
    // step's row; the first frame of a new context keeps what the context starts with.
    int expected_row =
        scene.frame_step > 0 ? timeline_section((float)scene_step_start(scene.frame_step - 1)) : -1;
    if (!scene.context_fresh && scene.carried_row != expected_row)
        carry_state_into(scene.frame_step);
    float grey = clear_grey_before(scene.frame_step);
    if (grey != scene.clear_grey)
        set_clear_grey(grey);
    clear_letterbox_bars(scene.clear_grey);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    scene.frame_row = timeline_section(t_time);
    if (scene.frame_row >= 0)
        timeline[scene.frame_row].draw();
    scene.carried_row = scene.frame_row;
    scene.context_fresh = 0;

    if (scene.driver.present)
        scene.driver.present();
}
