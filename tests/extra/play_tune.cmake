# SPDX-License-Identifier: MIT
# The music player as a program of its own, and a library to preload into it that logs and
# answers its OSS settings, for the tests that watch the player from outside.
add_executable(play_tune ${CMAKE_CURRENT_SOURCE_DIR}/support/play_tune.cpp)
target_link_libraries(play_tune PRIVATE plovika_core)
add_library(oss_answer MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/oss_answer.c)
target_link_libraries(oss_answer PRIVATE ${CMAKE_DL_LIBS})
pkg_check_modules(OGG REQUIRED IMPORTED_TARGET ogg)
require_test_programs(unit_test_vorbis unit_test_sound_server)
foreach(t IN ITEMS unit_test_vorbis unit_test_sound_server)
    add_dependencies(${t} play_tune oss_answer)
    # Ogg pages of the tests' own, checksummed by libogg.
    target_link_libraries(${t} PRIVATE PkgConfig::OGG)
    target_compile_definitions(${t} PRIVATE PLAY_TUNE="$<TARGET_FILE:play_tune>"
        OSS_ANSWER="$<TARGET_FILE:oss_answer>")
endforeach()
