// SPDX-License-Identifier: MIT
// The message funnel: formats a line whole and writes it to standard error in one go.
#include "message.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

static void write_all(const char *text, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, text, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        text += w;
        n -= size_t(w);
    }
}

// prefix + the formatted text + ending, into one buffer (on the stack for the usual short line).
static void emit(const char *prefix, const char *ending, const char *format, va_list args) {
    char small[1024];
    size_t head = strlen(prefix);
    memcpy(small, prefix, head);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(small + head, sizeof small - head, format, args);
    if (n < 0) {
        va_end(again);
        return;
    }
    size_t tail = strlen(ending);
    if (head + size_t(n) + tail < sizeof small) {
        memcpy(small + head + n, ending, tail);
        write_all(small, head + n + tail);
    } else {
        std::string line(head + size_t(n) + 1, '\0');
        memcpy(&line[0], prefix, head);
        vsnprintf(&line[head], size_t(n) + 1, format, again);
        line.resize(head + size_t(n));
        line += ending;
        write_all(line.data(), line.size());
    }
    va_end(again);
}

void say_line(const char *format, ...) {
    va_list args;
    va_start(args, format);
    emit("", "\n", format, args);
    va_end(args);
}

void say_plovika(const char *format, ...) {
    va_list args;
    va_start(args, format);
    emit("plovika: ", "\n", format, args);
    va_end(args);
}

void say_raw(const char *format, ...) {
    va_list args;
    va_start(args, format);
    emit("", "", format, args);
    va_end(args);
}
