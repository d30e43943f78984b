// The sanitizer build's settings, compiled into each of its programs: how ASan, LeakSanitizer
// and UBSan report, and where the suppressions of the system libraries' own leaks are.
// The variables of the same names (ASAN_OPTIONS, ...) still go over these.

// A fresh allocation is filled with garbage up to 1 MiB (not 4 KiB), so that a buffer read
// before it is written shows. The tests preload helpers of their own into the program, which
// then come before the ASan runtime in the library list.
extern "C" __attribute__((used, visibility("default"))) const char *__asan_default_options() {
    return "detect_leaks=1:halt_on_error=1:max_malloc_fill_size=1048576:verify_asan_link_order=0";
}

extern "C" __attribute__((used, visibility("default"))) const char *__lsan_default_options() {
    return "suppressions=" PLOVIKA_LSAN_SUPPRESSIONS;
}

extern "C" __attribute__((used, visibility("default"))) const char *__ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
