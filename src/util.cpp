// SPDX-License-Identifier: MIT
// The small shared helpers: extension lists, PATH, path parts and the monotonic clock.
#include "util.h"

#include <cstdlib>
#include <cstring>
#include <time.h>
#include <unistd.h>

bool extension_listed(const char *list, const char *name) {
    size_t len = strlen(name);
    // An empty name would match wherever strstr looks, and p += len would then never advance, so
    // the loop below could spin forever.
    if (len == 0)
        return false;
    for (const char *p = list; p && (p = strstr(p, name)); p += len) {
        // A hit counts only with a space or an end of the list on both sides; p[-1] is read only
        // once p is past the list's start. In "GL_a_b GL_a", the first hit for "GL_a" is followed
        // by '_' and the search goes on to the second.
        if ((p == list || p[-1] == ' ') && (p[len] == ' ' || p[len] == '\0'))
            return true;
    }
    return false;
}

std::string find_in_path(const std::string &program) {
    if (program.find('/') != std::string::npos)
        return program;
    const char *path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t at = 0;
    // With <=, a trailing colon still yields its empty entry: "/bin:" has size 5, and at = 5 gives
    // "". After the last entry, at is size + 1 and the loop ends.
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string dir = dirs.substr(at, colon - at);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = colon + 1;
    }
    return "";
}

// A trailing slash counts as the last one: "a/b/" gives "a/b" here and an empty name from name_of.
std::string folder_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string name_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

long long monotonic_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication, so the product is computed in 64 bits whatever the
    // width of time_t.
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

double monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The fraction is kept: 2 s and 500000 ns give 2000.5.
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}
