# SPDX-License-Identifier: MIT
# The desktops' tests: the stand-in for a desktop's screen-saver service on a private session bus
# (see screensaver_standin.c), and the desktop icons that the windows' icons are held against.
add_executable(screensaver_standin ${CMAKE_CURRENT_SOURCE_DIR}/support/screensaver_standin.c)
target_link_libraries(screensaver_standin PRIVATE PkgConfig::DBUS)
require_test_programs(x_test_desktops)
add_dependencies(x_test_desktops screensaver_standin icon)
target_compile_definitions(x_test_desktops PRIVATE
    PLOVIKA_SCREENSAVER_STANDIN="$<TARGET_FILE:screensaver_standin>")
