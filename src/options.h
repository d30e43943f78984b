// Command-line options: what the user asked for, parsed once at start-up. With no arguments every
// field keeps its default and the demo plays as it always has.
#pragma once

struct Options {
    int windowed;         // --windowed: start in a window instead of fullscreen
    int mute;             // --mute: the music goes to the null sound device
    int unlimited;        // --unlimited: frames as fast as they can be drawn, no pacing
    int keep_mode;        // --keep-mode: fullscreen in the desktop's own video mode
    const char *data_dir; // --data DIR: where yo.ogg and pictures/ are; null: look for them
    const char *capture;  // --capture OUT: render offline into OUT instead of playing
    int fps;              // --fps N: capture frame rate
    int width, height;    // --size WxH: capture size
    double from, to;      // --from S / --to S: the captured span, in seconds
};

extern Options options;

// Parses argv into `options` (and the scene's no_flash). Returns -1 when the demo is to go on, or
// the status to exit with: 0 after --help or --version, 2 after a bad option or value (one line
// naming the problem and the usage line on standard error).
int parse_options(int argc, char **argv);
