// SPDX-License-Identifier: MIT
// The capture's shortage of memory: owns the test of the address space left, the line that says
// memory ran out, and the last resort for an allocation that fails where nothing catches it.
#include "capture_memory.h"

#include "message.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

static const int crash_signals[] = {SIGSEGV, SIGBUS};

// The module's own state, in one record.
struct MemoryState {
    // What the capture is doing, for the line: the process's step, unless the thread says its own
    // (thread_doing, below: a thread's own cannot be a member).
    std::atomic<const char *> doing{"capturing"};
    // The handlers that were there before, which take what is not a shortage of memory.
    std::terminate_handler previous_terminate;
    struct sigaction previous_crash[2];
    // One thread says it; any other that comes to the end meanwhile waits for it.
    std::atomic<bool> ending{false};
};
static MemoryState memory;
static thread_local const char *thread_doing;

bool memory_short(size_t mib) {
    // Address space alone, neither touched nor counted against the system's commit.
    size_t bytes = mib << 20;
    void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED)
        return true;
    munmap(p, bytes);
    return false;
}

size_t address_space_left_mib() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return (size_t)-1;
    unsigned long pages = 0;
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%lu", &pages) != 1)
            pages = 0;
        fclose(f);
    }
    unsigned long long used = (unsigned long long)pages * (unsigned long long)sysconf(_SC_PAGESIZE);
    return limit.rlim_cur > used ? size_t((limit.rlim_cur - used) >> 20) : 0;
}

void say_out_of_memory(const char *what) {
    say_plovika("out of memory while %s", what);
}

void capture_doing(const char *what) {
    memory.doing = what;
}

void capture_thread_doing(const char *what) {
    thread_doing = what;
}

static const char *now_doing() {
    return thread_doing ? thread_doing : memory.doing.load();
}

// A thread that cannot start for want of memory fails as one that hit a limit on threads:
// the address space left tells them apart (a thread's stack is 8 MiB).
static bool out_of_memory(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc &) {
        return true;
    } catch (const std::system_error &s) {
        return s.code() == std::errc::resource_unavailable_try_again && memory_short(16);
    } catch (...) {
    }
    return false;
}

static void on_terminate() {
    std::exception_ptr e = std::current_exception();
    if (e && out_of_memory(e)) {
        if (memory.ending.exchange(true))
            for (;;)
                pause();
        say_out_of_memory(now_doing());
        fflush(stdout);
        _exit(1);
    }
    if (memory.previous_terminate)
        memory.previous_terminate();
    abort();
}

// The GL driver does not check every allocation, and one that failed shows as a crash. Where
// memory is limited and short now, that is what it was: the line, and status 1. Otherwise the
// handler that was there before (the default, or a sanitizer's report) takes the crash, which
// comes again as the faulting instruction runs again.
static void on_crash(int sig) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && memory_short(256)) {
        const char *what = now_doing();
        const char *parts[] = {"plovika: out of memory while ", what,
                               " (the GL driver could not allocate and crashed)\n"};
        for (const char *p : parts)
            if (write(2, p, strlen(p)) < 0)
                break;
        _exit(1);
    }
    for (int i = 0; i < 2; i++)
        if (crash_signals[i] == sig)
            sigaction(sig, &memory.previous_crash[i], nullptr);
}

void end_captures_out_of_memory() {
    memory.previous_terminate = std::set_terminate(on_terminate);
    struct sigaction sa = {};
    sa.sa_handler = on_crash;
    sa.sa_flags = SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 2; i++)
        sigaction(crash_signals[i], &sa, &memory.previous_crash[i]);
}
