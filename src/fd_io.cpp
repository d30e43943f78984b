// SPDX-License-Identifier: MIT
// Whole reads and writes on file descriptors: short transfers are completed and a call
// interrupted by a signal is made again.
#include "fd_io.h"

#include <cerrno>
#include <unistd.h>

bool write_fully(int fd, const void *data, size_t len) {
    const char *p = (const char *)data;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= (size_t)n;
    }
    return true;
}

size_t read_fully(int fd, void *data, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, (char *)data + got, len - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    return got;
}
