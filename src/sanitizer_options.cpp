// SPDX-License-Identifier: MIT
// The sanitizer build's settings, compiled into each of its programs: how ASan, LeakSanitizer
// and UBSan report, where the suppressions of the system libraries' own leaks are, and the GL
// driver kept loaded. The variables of the same names (ASAN_OPTIONS, ...) still go over these.
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#define EXPORTED extern "C" __attribute__((used, visibility("default")))

// LeakSanitizer stops the process with ptrace to look for leaks, which cannot be done where a
// tracer (strace, in the tests that watch the system calls) holds the process already.
// Not instrumented, and raw system calls: this runs while the sanitizers are still setting up.
__attribute__((no_sanitize("address", "undefined"))) static bool traced() {
    int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY);
    if (fd < 0)
        return false;
    char buf[4096];
    long n = syscall(SYS_read, fd, buf, sizeof buf - 1);
    syscall(SYS_close, fd);
    if (n <= 0)
        return false;
    // By hand: the string functions are the sanitizers' own, not ready yet.
    static const char key[] = "\nTracerPid:";
    for (long i = 0; i + (long)sizeof key - 1 < n; i++) {
        long k = 0;
        while (key[k] && buf[i + k] == key[k])
            k++;
        if (key[k])
            continue;
        for (long j = i + k; j < n; j++) {
            if (buf[j] != ' ' && buf[j] != '\t')
                return buf[j] != '0';
        }
        return false;
    }
    return false;
}

// A fresh allocation is filled with garbage up to 1 MiB (not 4 KiB), so that a buffer read
// before it is written shows. The tests preload helpers of their own into the program, which
// then come before the ASan runtime in the library list. SIGSEGV keeps its ordinary meaning,
// since the tests send it to the program; memory errors are caught before they fault. The
// runtime does not follow the threads' dynamic TLS blocks: with this glibc it misreads their
// table, and the leak check at exit then crashed in a process whose threads had loaded the GL
// driver ("Tracer caught signal 11", status 1 instead of the program's own).
EXPORTED __attribute__((no_sanitize("address", "undefined"))) const char *__asan_default_options() {
    static const char checked[] = "detect_leaks=1:halt_on_error=1:max_malloc_fill_size=1048576:"
                                  "verify_asan_link_order=0:handle_segv=0:intercept_tls_get_addr=0";
    static const char under_tracer[] =
        "detect_leaks=0:halt_on_error=1:max_malloc_fill_size="
        "1048576:verify_asan_link_order=0:handle_segv=0:intercept_tls_get_addr=0";
    return traced() ? under_tracer : checked;
}

EXPORTED const char *__lsan_default_options() {
    return "suppressions=" PLOVIKA_LSAN_SUPPRESSIONS;
}

EXPORTED const char *__ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

// Mesa unloads its driver when the display connection closes (at the end of a run, and in the
// tests each time they close one), and the memory that the driver keeps for good (its CPU-topology
// probe's masks, for one) is then unreachable: LeakSanitizer would report it, without even a module
// name to suppress it by. Here the driver's unloading is refused, so that it and what it holds stay
// to the end.
static bool is_gl_driver(void *handle) {
    struct link_map *map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
        return false;
    return strstr(map->l_name, "_dri.so") || strstr(map->l_name, "libgallium");
}

EXPORTED int dlclose(void *handle) {
    static int (*next)(void *) = (int (*)(void *))dlsym(RTLD_NEXT, "dlclose");
    if (is_gl_driver(handle))
        return 0;
    return next ? next(handle) : -1;
}
