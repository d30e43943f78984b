// SPDX-License-Identifier: MIT
// Every line the program writes on standard error goes out through here, in one of two kinds:
//  - run-time lines, about the demo as it plays (pictures, sound, the display, the video mode, the
//    two processes): a bare sentence that starts with a capital, "Could not load picture P: ...".
//    Their texts are what users and scripts already match, so they are kept word for word.
//  - lines about the command line, the data folder and the capture: prefixed "plovika: " and in
//    lower case, "plovika: --fps needs a number: 'x'", so that a script's log says who spoke.
// The newline is added here, and each line leaves in one write, so that the lines of the render
// and the music process never interleave within a line.
#pragma once

// A run-time line.
void say_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A command-line, data-folder or capture line: "plovika: " comes first.
void say_plovika(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Text as it is, with no prefix and no newline: the usage text, the capture's progress meter.
void say_raw(const char *format, ...) __attribute__((format(printf, 1, 2)));
