// SPDX-License-Identifier: MIT
// Whole reads and writes on file descriptors (pipes, devices, files), for the few places that must
// neither lose a short transfer nor give up on a signal.
#pragma once

#include <cstddef>

// Writes all `len` bytes, going on after short writes and signals. False on an error or a write
// that took nothing; errno then tells why.
bool write_fully(int fd, const void *data, size_t len);
// Reads until `len` bytes are in, the end of file or an error; returns how many came.
size_t read_fully(int fd, void *data, size_t len);
