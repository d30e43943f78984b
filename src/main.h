// SPDX-License-Identifier: MIT
// Demo control: the scene (scene.cpp: the demo clock and its frame drivers, the timeline and its
// assets) and the program's entry (main.cpp); the processes are processes.h's.
//
// Promises: drawGLScene draws one whole frame from the clock alone and shows it through the
// frame driver, so any driver of frames gets the same pictures at the same demo time. A new
// section is a draw function and one row of `timeline`; a new picture is one row of `pictures`
// (picture_table.h) and its drawing in tools/make_pictures.cpp.
#pragma once

#include "picture_table.h"

#include <ctime>

// Elapsed demo time of the frame being drawn, in milliseconds.
extern float t_time;
// The distortion phase of the frame being drawn: 0.01 more for every 1/60 s step of demo time
// (scene_time.h), whatever the frame rate.
extern float dude;

// A clock reading in whole milliseconds: the fraction of a millisecond is cut before anything
// else, so two readings within one millisecond are equal.
long long ms_from_timespec(const struct timespec &ts);
long long monotonic_clock_ms();

// Whatever draws frames (the window, the offline capture, the benchmark, tests) says through this
// how the scene reads its clock and where its frames go.
struct FrameDriver {
    long long (*clock)();       // readings in whole milliseconds; monotonic_clock_ms for the demo
    void (*present)();          // shows a finished frame (a buffer swap, a read-back); null: none
    unsigned int width, height; // the drawable, which initGL sets the projection for
    int letterbox;              // keep the 4:3 picture, between black bars, in another shape
    long long start;            // the clock's reading at demo time 0
};
// Takes effect at once: the next frame reads this clock; the next initGL uses this size.
void use_frame_driver(const FrameDriver &driver);
const FrameDriver &frame_driver();

// The demo time now: the driver's clock less its start reading.
double getTime();
void key(unsigned char k);

void initGL();
void load_textures();
// The viewport and the 40-degree projection for a drawable of this size, the picture kept 4:3
// when the driver letterboxes; called by initGL and on a window's change of size.
void resizeGLScene(unsigned int width, unsigned int height);
// The largest centred 4:3 rectangle in a drawable of width x height (1920x1080: 1440x1080 at 240).
void letterbox_rect(unsigned int width, unsigned int height, int *x, int *y, int *w, int *h);
// One frame: takes the clock, draws the section of the timeline it falls in and shows the frame
// through the driver's present. Every driver of frames calls this and nothing else.
void drawGLScene();
// Puts the scene and the current GL context in the state that the frames before `ms` would have
// left (the distortion phase, blending and its function, depth test, texturing, colour and clear
// colour), without drawing them: a driver that jumps calls this before its first frame there.
void prepare_scene_at(double ms);

// The timeline as data: what each section draws and the milliseconds it covers, after `after`
// up to and including `until` (-1: for as long as the demo runs). Moving a cut or adding a
// section is one row, which the tune's cues, the gallery and the tests read too.
struct TimelineSection {
    const char *key;   // a name for scripts and tests: "fade-in", "banner", ...
    const char *label; // the section's number as people say it: "1", "2", "3a", "3b", "4"
    int after;
    int until;
    void (*draw)();
    // For a section that sets the background's clear colour (after its frame's clear, so that it
    // shows one step late): the grey it sets in step n. Null for the others.
    float (*clear_grey)(long long n);
};
extern const TimelineSection timeline[];
extern const int timeline_length;
// The row a frame at `ms` draws, -1 for none (at 0 ms and before).
int timeline_section(float ms);
// The span of the full-screen strobe that the photosensitivity warnings name: from the first row
// that draws the flashing grid to the last one's end, in milliseconds; 0 and 0 when none does.
void strobe_span(int *after, int *until);
// Whether a frame at ms_now can show anything but what the frame at ms_last showed, in the same
// context and drawable: 0 only while both fall in the section that holds a still picture.
int scene_frame_changes(double ms_last, double ms_now);

// Starts decoding every picture of the table on the picture thread (png_load.h).
void start_scene_picture_decoding();

// Set by --no-flash: the strobe (strobe_span) and the flashing background after it keep their
// timing but swing only a little.
extern int no_flash;

// The body of the program's entry point. Only --help, --version and bad options return; the
// demo's two processes end through their own exits.
int plovika_main(int argc, char **argv);
