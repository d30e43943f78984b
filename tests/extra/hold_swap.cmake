# SPDX-License-Identifier: MIT
# A library to preload into the demo that holds its render process inside a frame (hold_swap.c).
add_library(hold_swap MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/hold_swap.c)
target_link_libraries(hold_swap PRIVATE ${CMAKE_DL_LIBS})
# Never instrumented, so that it loads into any program: a test's Xvfb inherits the preload.
target_compile_options(hold_swap PRIVATE -fno-sanitize=all)
target_link_options(hold_swap PRIVATE -fno-sanitize=all)
require_test_programs(x_test_hostile)
add_dependencies(x_test_hostile hold_swap)
target_compile_definitions(x_test_hostile PRIVATE PLOVIKA_HOLD_SWAP="$<TARGET_FILE:hold_swap>")
