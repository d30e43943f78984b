// SPDX-License-Identifier: MIT
// Small helpers that several parts of the program (and its tools and tests) need alike: a name in
// an extension list, a program in PATH, the parts of a path and the monotonic clock. Nothing here
// needs a display or a library: the capture, the generators and the music process link it alike.
#pragma once

#include <string>

// Whether `name` is one whole space-separated name in `list` (GL, GLX and EGL extension strings):
// a plain strstr would take "GL_EXT_foo" for "GL_EXT_foo_bar". A null list has no names.
bool extension_listed(const char *list, const char *name);

// The file a shell would run for `program`: a name holding a '/' as it is, otherwise the first
// executable one in PATH (an empty entry is the working directory; no PATH at all or an empty one
// is /usr/local/bin:/usr/bin:/bin). "" when there is none.
std::string find_in_path(const std::string &program);

// The folder of a path ("." for a bare name, "/" for a name right under the root) and its last
// name.
std::string folder_of(const std::string &path);
std::string name_of(const std::string &path);

// CLOCK_MONOTONIC, which a step of the wall clock (NTP, a manual change) does not move.
long long monotonic_ns();
double monotonic_ms();
double monotonic_seconds();
