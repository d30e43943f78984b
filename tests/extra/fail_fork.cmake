# SPDX-License-Identifier: MIT
# A library to preload into the demo whose fork() always fails.
add_library(fail_fork MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/fail_fork.c)
require_test_programs(x_test_spine)
foreach(t IN ITEMS x_test_spine)
    add_dependencies(${t} fail_fork)
    target_compile_definitions(${t} PRIVATE PLOVIKA_FAIL_FORK="$<TARGET_FILE:fail_fork>")
endforeach()
