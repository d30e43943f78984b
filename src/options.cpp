// SPDX-License-Identifier: MIT
// Command-line options: GNU-style long options through getopt_long, with --help and --version.
// Nothing is opened before they are all read, so a bad option changes nothing on the screen.
#include "options.h"

#include "message.h"
#include "sound.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#ifndef PLOVIKA_VERSION
#define PLOVIKA_VERSION "unknown"
#endif

static const char usage_line[] = "Usage: plovika [--windowed] [--keep-mode] [--mute] "
                                 "[--sound NAME[:ARG]] "
                                 "[--no-flash] [--unlimited] [--data DIR] [--from S] [--to S] "
                                 "[--loop] [--capture OUT [--fps N] [--size WxH] "
                                 "[--quality NAME]] [--preview [--size WxH]]\n";

static const char help_text[] =
    "A self-running audiovisual demo: 64 seconds of warping texture grids to its own\n"
    "soundtrack. Escape ends it, F12 switches between fullscreen and a window.\n"
    "\n"
    "PHOTOSENSITIVITY WARNING: from 28 to 32 seconds the whole screen flashes between\n"
    "dark and bright about three times a second. --no-flash keeps that swing small.\n"
    "\n"
    "  --windowed      start in a window instead of fullscreen\n"
    "  --keep-mode     fullscreen in the desktop's own video mode (no mode switch);\n"
    "                  the default under Xwayland\n"
    "  --mute          play without sound\n"
    "  --sound NAME[:ARG]  the sound device: oss[:PATH] (default /dev/dsp), alsa[:PCM]\n"
    "                  (default \"default\"), null, wav:PATH or raw:PATH (a WAV file or\n"
    "                  headerless PCM, the span as fast as it is taken, a loop at the\n"
    "                  demo's pace); without it, ALSA where a sound server (PipeWire,\n"
    "                  PulseAudio) runs, else OSS where there is /dev/dsp, else ALSA\n"
    "  --no-flash      limit the 28-32 s strobe to a small swing around middle grey\n"
    "  --unlimited     draw frames as fast as possible (for benchmarks)\n"
    "  --data DIR      play yo.ogg and pictures/ from DIR\n"
    "  --capture OUT   render the demo offline, without a display: OUT ending in .mp4,\n"
    "                  .mov, .mkv or .webm is a video (needs ffmpeg), a name without an\n"
    "                  extension a folder of numbered PNG frames with soundtrack.wav\n"
    "  --fps N         capture frame rate (default 60)\n"
    "  --size WxH      capture size, or the preview's window (default 640x480; the\n"
    "                  4:3 picture is centred in a capture)\n"
    "  --quality NAME  capture quality: standard (default) or master (H.264 at CRF 10,\n"
    "                  lossless FFV1 with PCM sound in .mkv)\n"
    "  --from S        start at S seconds, pictures and sound (default 0)\n"
    "  --to S          end the demo at S seconds, as Escape does (default: hold the\n"
    "                  final picture until you end it; a capture stops at 70)\n"
    "  --loop          play from --from to --to again and again (--to defaults to the\n"
    "                  end of the tune)\n"
    "  --preview       a player for working on the demo, in a window: Space pauses,\n"
    "                  Left/Right and Down/Up move 1 and 10 s, Home goes to 0, Page\n"
    "                  Up/Down to the next/previous section, . and , step 1/60 s, L\n"
    "                  loops the section; changed pictures and tune are reloaded\n"
    "  --help          show this help and exit\n"
    "  --version       show the version, copyright and licence and exit\n"
    "\n"
    "Report bugs at <https://code.plovika.org/plovika/plovika/issues>.\n";

static const char version_text[] =
    "Copyright (C) 2026 The PLOVIKA authors\n"
    "License MIT: <https://opensource.org/license/mit>\n"
    "This is free software: you are free to change and redistribute it.\n"
    "There is NO WARRANTY, to the extent permitted by law.\n";

// The status after --help or --version: 1 when their text did not all reach standard output (a
// full disk, a device error), so that `plovika --help > file` cannot fail unnoticed.
static int written_out() {
    if (fflush(stdout) == 0 && !ferror(stdout))
        return 0;
    say_plovika("write error: %s", strerror(errno));
    return 1;
}

// `value` may be null for a problem that is not one argument's.
static int bad(const char *what, const char *value) {
    if (value)
        say_plovika("%s: '%s'", what, value);
    else
        say_plovika("%s", what);
    say_raw("%s", usage_line);
    return 2;
}

static bool parse_int(const char *text, long min, long max, int *out) {
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max)
        return false;
    *out = (int)v;
    return true;
}

static bool parse_seconds(const char *text, double *out) {
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end || !std::isfinite(v) || v < 0 || v > 86400)
        return false;
    *out = v;
    return true;
}

// WxH with both sides even (every video codec's chroma needs it) and within what GL can render.
static bool parse_size(const char *text, int *w, int *h) {
    const char *x = strchr(text, 'x');
    if (!x)
        return false;
    char left[32];
    size_t n = (size_t)(x - text);
    if (n == 0 || n >= sizeof left)
        return false;
    memcpy(left, text, n);
    left[n] = '\0';
    return parse_int(left, 16, 8192, w) && parse_int(x + 1, 16, 8192, h) && *w % 2 == 0 &&
           *h % 2 == 0;
}

// The values getopt_long gives for the long options (none has a letter).
enum {
    WINDOWED = 1000,
    MUTE,
    SOUND,
    UNLIMITED,
    KEEP_MODE,
    NO_FLASH,
    DATA,
    CAPTURE,
    FPS,
    SIZE,
    FROM,
    TO,
    LOOP,
    QUALITY,
    PREVIEW,
    HELP,
    VERSION
};

static const struct option longopts[] = {{"windowed", no_argument, nullptr, WINDOWED},
                                         {"mute", no_argument, nullptr, MUTE},
                                         {"sound", required_argument, nullptr, SOUND},
                                         {"unlimited", no_argument, nullptr, UNLIMITED},
                                         {"keep-mode", no_argument, nullptr, KEEP_MODE},
                                         {"no-flash", no_argument, nullptr, NO_FLASH},
                                         {"data", required_argument, nullptr, DATA},
                                         {"capture", required_argument, nullptr, CAPTURE},
                                         {"fps", required_argument, nullptr, FPS},
                                         {"size", required_argument, nullptr, SIZE},
                                         {"from", required_argument, nullptr, FROM},
                                         {"to", required_argument, nullptr, TO},
                                         {"loop", no_argument, nullptr, LOOP},
                                         {"quality", required_argument, nullptr, QUALITY},
                                         {"preview", no_argument, nullptr, PREVIEW},
                                         {"help", no_argument, nullptr, HELP},
                                         {"version", no_argument, nullptr, VERSION},
                                         {nullptr, 0, nullptr, 0}};

// What one parse saw besides the values themselves: settings that only some runs take.
struct Seen {
    // The capture's own settings mean nothing to a live run, so they come only with --capture.
    bool capture_setting = false;
    // The size is also the preview's window.
    bool size_setting = false;
};

// The options that only switch something on.
static const struct {
    int c;
    int Options::*flag;
} flags[] = {{WINDOWED, &Options::windowed},   {MUTE, &Options::mute},
             {UNLIMITED, &Options::unlimited}, {KEEP_MODE, &Options::keep_mode},
             {NO_FLASH, &Options::no_flash},   {LOOP, &Options::loop},
             {PREVIEW, &Options::preview}};

// False for an option that is not one of the flags.
static bool take_flag(int c, Options &options) {
    for (const auto &f : flags) {
        if (f.c == c) {
            options.*f.flag = 1;
            return true;
        }
    }
    return false;
}

// One option that takes a value, or one getopt_long could not place (`as_typed` is the word on
// the command line). Returns -1 to go on, else the status to exit with.
static int take_value(int c, const char *value, const char *as_typed, Options &options,
                      Seen &seen) {
    switch (c) {
    case SOUND:
        if (!sound_choice_known(value))
            return bad("--sound takes oss[:PATH], alsa[:PCM], null, wav:PATH or raw:PATH", value);
        options.sound = value;
        return -1;
    case DATA:
        if (!*value)
            return bad("empty folder for --data", value);
        options.data_dir = value;
        return -1;
    case CAPTURE:
        if (!*value)
            return bad("empty name for --capture", value);
        options.capture = value;
        return -1;
    case FPS:
        if (!parse_int(value, 1, 240, &options.fps))
            return bad("--fps takes a whole number of frames a second from 1 to 240", value);
        seen.capture_setting = true;
        return -1;
    case SIZE:
        if (!parse_size(value, &options.width, &options.height))
            return bad("--size takes WxH, even sides from 16 to 8192", value);
        seen.size_setting = true;
        return -1;
    case FROM:
        if (!parse_seconds(value, &options.from))
            return bad("--from takes seconds from 0", value);
        return -1;
    case TO:
        if (!parse_seconds(value, &options.to))
            return bad("--to takes seconds from 0", value);
        options.to_given = 1;
        return -1;
    case QUALITY:
        if (strcmp(value, "standard") == 0)
            options.quality = 0;
        else if (strcmp(value, "master") == 0)
            options.quality = 1;
        else
            return bad("--quality takes standard or master", value);
        seen.capture_setting = true;
        return -1;
    case ':':
        return bad("option needs a value", as_typed);
    default:
        return bad("unknown option", as_typed);
    }
}

// Options that are each well-formed but do not go together. Returns -1 or the status 2.
static int check_together(const Options &options, const Seen &seen) {
    // Playing without --to has no end to come after --from.
    if ((options.capture || options.to_given) && options.to <= options.from)
        return bad("--to must come after --from", nullptr);
    if (options.capture && options.sound)
        return bad("--sound goes with playing: a capture makes its own soundtrack", nullptr);
    if (!options.capture && seen.capture_setting)
        return bad("--fps and --quality go with --capture", nullptr);
    if (!options.capture && !options.preview && seen.size_setting)
        return bad("--size goes with --capture or --preview", nullptr);
    if (options.capture && options.preview)
        return bad("--preview and --capture do not go together", nullptr);
    if (options.preview && (options.to_given || options.loop))
        return bad("--to and --loop do not go with --preview: there L loops a section", nullptr);
    if (options.capture && options.loop)
        return bad("--loop is for playing, not for --capture", nullptr);
    return -1;
}

int parse_options(int argc, char **argv, Options &options) {
    Seen seen;
    // 0, not 1: glibc then starts afresh, also after a parse that stopped half-way.
    optind = 0;
    opterr = 0;
    for (;;) {
        int longindex = -1;
        int c = getopt_long(argc, argv, ":", longopts, &longindex);
        if (c == -1)
            break;
        if (take_flag(c, options))
            continue;
        if (c == HELP) {
            fputs(usage_line, stdout);
            fputs(help_text, stdout);
            return written_out();
        }
        if (c == VERSION) {
            printf("plovika %s\n%s", PLOVIKA_VERSION, version_text);
            return written_out();
        }
        int status = take_value(c, optarg, argv[optind - 1], options, seen);
        if (status >= 0)
            return status;
    }
    if (optind < argc)
        return bad("unexpected argument", argv[optind]);
    return check_together(options, seen);
}
