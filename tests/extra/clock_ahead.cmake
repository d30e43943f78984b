# SPDX-License-Identifier: MIT
# A library to preload into the demo that moves its monotonic clock ahead (see clock_ahead.c).
add_library(clock_ahead MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/clock_ahead.c)
target_link_libraries(clock_ahead PRIVATE ${CMAKE_DL_LIBS})
target_compile_options(clock_ahead PRIVATE -fno-sanitize=all)
target_link_options(clock_ahead PRIVATE -fno-sanitize=all)
require_test_programs(x_test_spine)
add_dependencies(x_test_spine clock_ahead)
target_compile_definitions(x_test_spine PRIVATE PLOVIKA_CLOCK_AHEAD="$<TARGET_FILE:clock_ahead>")
