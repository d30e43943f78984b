// Demo control: the demo clock and the scene timeline with its list of assets (the processes are
// processes.h's).
//
// Promises: drawGLScene draws one whole frame from the clock alone and presents it through
// present_frame, so any driver of frames gets the same pictures at the same demo time. A new
// section is a draw function and one row of `timeline`.
#pragma once

#include <ctime>

// The render process's start reading of the demo clock, in whole milliseconds.
extern long long starttime;
// Elapsed demo time of the frame being drawn, in milliseconds.
extern float t_time;
// The distortion phase of the frame being drawn: 0.01 more for every 1/60 s step of demo time
// (scene_time.h), whatever the frame rate.
extern float dude;

// A clock reading in whole milliseconds: the fraction of a millisecond is cut before anything
// else, so two readings within one millisecond are equal.
long long ms_from_timespec(const struct timespec &ts);
long long monotonic_clock_ms();
// Where the clock takes its readings from. The demo leaves it at monotonic_clock_ms; tests and the
// offline capture put a clock of their own here to land a frame on an exact millisecond.
extern long long (*clock_reading)();

double getTime();
void key(unsigned char k);

void initGL();
void load_textures();
// One frame: takes the clock, draws the section of the timeline it falls in and presents the
// frame through present_frame. Every driver of frames (the event loop, the offline capture,
// tests) calls this and nothing else.
void drawGLScene();
// Puts the scene and the current GL context in the state that the frames before `ms` would have
// left (the distortion phase, blending and its function, depth test, texturing, colour and clear
// colour), without drawing them: a driver that jumps calls this before its first frame there.
void prepare_scene_at(double ms);

// The frame seam: how a finished frame is shown. The window module's buffer swap by default; a
// driver without a window (the capture, tests) puts its own read-back or swap here.
extern void (*present_frame)();

// The timeline as data: what each section draws and the milliseconds it covers, after `after`
// up to and including `until` (-1: for as long as the demo runs). Moving a cut or adding a
// section is one row.
struct TimelineSection {
    const char *name;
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

// Set by --no-flash: the strobe of 28-32 s keeps its timing but swings only a little.
extern int no_flash;

// The body of the program's entry point. Only --help, --version and bad options return; the
// demo's two processes end through their own exits.
int plovika_main(int argc, char **argv);
