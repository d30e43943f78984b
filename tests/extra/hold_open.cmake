# SPDX-License-Identifier: MIT
# A library to preload into the demo that holds its loading in one picture (see hold_open.c).
add_library(hold_open MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/hold_open.c)
target_link_libraries(hold_open PRIVATE ${CMAKE_DL_LIBS})
# Never instrumented, so that it loads into any program: a test's Xvfb inherits the preload.
target_compile_options(hold_open PRIVATE -fno-sanitize=all)
target_link_options(hold_open PRIVATE -fno-sanitize=all)
require_test_programs(x_test_spine)
foreach(t IN ITEMS x_test_spine)
    add_dependencies(${t} hold_open)
    target_compile_definitions(${t} PRIVATE PLOVIKA_HOLD_OPEN="$<TARGET_FILE:hold_open>")
endforeach()
