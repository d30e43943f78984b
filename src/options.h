// SPDX-License-Identifier: MIT
// Command-line options: what the user asked for, parsed once at start-up into a value that the
// program's entry point owns and hands on, each module getting the part that is its policy. A
// default-constructed Options is the demo with no arguments.
#pragma once

struct Options {
    int windowed = 0;               // --windowed: start in a window instead of fullscreen
    int mute = 0;                   // --mute: the music goes to the null sound device
    const char *sound = nullptr;    // --sound NAME[:ARG]: the sound device; null: OSS, else ALSA
    int unlimited = 0;              // --unlimited: frames as fast as they can be drawn, no pacing
    int keep_mode = 0;              // --keep-mode: fullscreen in the desktop's own video mode
    int no_flash = 0;               // --no-flash: the 28-32 s strobe swings only a little
    const char *data_dir = nullptr; // --data DIR: where yo.ogg and pictures/ are; null: look
    const char *capture = nullptr;  // --capture OUT: render offline into OUT instead of playing
    int fps = 60;                   // --fps N: capture frame rate
    int width = 640, height = 480;  // --size WxH: capture size, or the preview's window
    double from = 0, to = 70;       // --from S / --to S: the span played or captured, in seconds
    int to_given = 0;               // --to came: playing ends (or loops) there
    int loop = 0;                   // --loop: play [from, to) again and again
    int quality = 0;                // --quality NAME: 0 standard, 1 master (capture_encoder.h)
    int preview = 0;                // --preview: a window with the player's keys, files reloaded
};

// Parses argv into `options`, whose fields keep what they held where argv says nothing; the
// strings point into argv. Returns -1 when the demo is to go on, or the status to exit with: 0
// after --help or --version, 2 after a bad option or value (one line naming the problem and the
// usage line on standard error).
int parse_options(int argc, char **argv, Options &options);
