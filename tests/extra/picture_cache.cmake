# SPDX-License-Identifier: MIT
# The decoding ahead held in a picture's open (hold_open preloaded), and the cache's tests once
# more with AddressSanitizer, UBSan and LeakSanitizer compiled into the loader: the cache lives
# until the process ends, reachable, and must not show as a leak.
require_test_programs(gl_test_picture_cache)
add_test(NAME gl_test_picture_cache_held
    COMMAND gl_test_picture_cache --gtest_filter=PictureDecodingHeld.*)
# A filter that matches nothing (a renamed case) fails too.
set_tests_properties(gl_test_picture_cache_held PROPERTIES TIMEOUT 120
    ENVIRONMENT "LD_PRELOAD=$<TARGET_FILE:hold_open>" FAIL_REGULAR_EXPRESSION "Running 0 tests")

add_executable(asan_picture_cache ${CMAKE_CURRENT_SOURCE_DIR}/gl/test_picture_cache.cpp)
target_link_libraries(asan_picture_cache PRIVATE png_load_sanitized gltest_main)
add_test(NAME asan_picture_cache COMMAND asan_picture_cache)
set_tests_properties(asan_picture_cache PROPERTIES TIMEOUT 300 ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
