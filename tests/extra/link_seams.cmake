# SPDX-License-Identifier: MIT
# The seams between the program's parts on the built programs: the capture alone links without
# the window's part and X, and no generator needs a display library, as readelf -d shows the
# libraries each program needs (the program itself needing X shows that the reading works).
add_executable(capture_alone ${CMAKE_CURRENT_SOURCE_DIR}/support/capture_alone.cpp)
target_link_libraries(capture_alone PRIVATE plovika_capture plovika_options)
plovika_forbid_links(capture_alone ${PLOVIKA_X_LIBRARIES})
add_test(NAME link_seams
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF}
        "-DDISPLAY_PROGRAM=$<TARGET_FILE:plovika>"
        "-DNO_X=$<TARGET_FILE:capture_alone>"
        "-DNO_DISPLAY=$<TARGET_FILE:make_tune>;$<TARGET_FILE:timeline_table>;$<TARGET_FILE:make_pictures>;$<TARGET_FILE:make_icon>"
        -P ${PROJECT_SOURCE_DIR}/cmake/check_needed.cmake)
set_tests_properties(link_seams PROPERTIES TIMEOUT 60 LABELS unit)
