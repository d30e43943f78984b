# SPDX-License-Identifier: MIT
# A library to preload into the demo that makes one of its X calls fail (see x_fault.c).
add_library(x_fault MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/x_fault.c)
target_link_libraries(x_fault PRIVATE X11::X11 ${CMAKE_DL_LIBS})
target_compile_options(x_fault PRIVATE -fno-sanitize=all)
target_link_options(x_fault PRIVATE -fno-sanitize=all)
require_test_programs(x_test_music_program x_test_spine x_test_monitors)
foreach(t IN ITEMS x_test_music_program x_test_spine x_test_monitors)
    add_dependencies(${t} x_fault)
    target_compile_definitions(${t} PRIVATE PLOVIKA_X_FAULT="$<TARGET_FILE:x_fault>")
endforeach()
