# SPDX-License-Identifier: MIT
# The sanitizer build runs the picture tests instrumented already.
if(PLOVIKA_SANITIZE)
    return()
endif()

# The picture loader's tests with AddressSanitizer and UBSan compiled into the loader itself
# (png_load_sanitized) and into the tests. Everything else comes from the usual libraries.
add_executable(asan_png_load
    ${CMAKE_CURRENT_SOURCE_DIR}/gl/test_png_load.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gl/test_checkerboard.cpp)
target_link_libraries(asan_png_load PRIVATE png_load_sanitized gltest_main)

# Leaks are the project's unless they were allocated inside the GL driver or the X libraries
# (tests/lsan.supp). Fresh allocations are filled with garbage up to 1 MiB (ASan's default
# stops at 4 KiB), so a picture buffer that is not zeroed shows in the rows a cut-off file never
# reaches.
set(asan_png_env
    "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:max_malloc_fill_size=1048576"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
add_test(NAME asan_png_load COMMAND asan_png_load)
set_tests_properties(asan_png_load PROPERTIES TIMEOUT 300 ENVIRONMENT "${asan_png_env}")

# The stretch to powers of two, on a Mesa told to be a GL 1.4 without non-power-of-two textures.
add_test(NAME asan_png_load_pot_only
    COMMAND asan_png_load --gtest_filter=PngLoad.PowerOfTwoOnlyGLGetsTheNextPowersOfTwo)
set_tests_properties(asan_png_load_pot_only PROPERTIES TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "Running 0 tests" ENVIRONMENT
    "${asan_png_env};MESA_GL_VERSION_OVERRIDE=1.4;MESA_EXTENSION_OVERRIDE=-GL_ARB_texture_non_power_of_two")
