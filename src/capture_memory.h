// SPDX-License-Identifier: MIT
// The capture's shortage of memory: tells a failed allocation from the other failures, and ends
// a capture that cannot allocate with its line and status 1, whatever thread it was in.
#pragma once

#include <cstddef>

// Whether `mib` MiB of address space cannot be had now: the mapping is made and let go at once.
// Under a memory limit (ulimit -v) this is what tells a shortage from a missing library or a
// refusal, where the failing call itself gives no reason.
bool memory_short(size_t mib);
// The address space this process may still map under its limit (ulimit -v), in MiB; (size_t)-1
// when there is no limit.
size_t address_space_left_mib();
// One line: "out of memory while DOING".
void say_out_of_memory(const char *doing);
// What the capture is doing now (a string that lives for the run), for the line of an
// allocation that fails where nothing catches it.
void capture_doing(const char *doing);
// What the calling thread does, where it is not what the capture is doing: the line of an
// allocation that fails in this thread says this instead.
void capture_thread_doing(const char *doing);
// From now on an allocation that fails where nothing catches it (std::bad_alloc, a thread that
// cannot start for want of memory, a crash in the GL driver while a memory limit leaves little)
// ends the process with that line and status 1; any other uncaught exception or crash ends it as
// before.
void end_captures_out_of_memory();
