# SPDX-License-Identifier: MIT
# Refreshes the icon theme's cache in ICON_THEME_DIR after an install or an uninstall, unless it
# went into a DESTDIR (a package's staging tree, whose cache the package manager keeps).
if(NOT "$ENV{DESTDIR}" STREQUAL "" OR NOT IS_DIRECTORY "${ICON_THEME_DIR}")
    return()
endif()
find_program(GTK_UPDATE_ICON_CACHE gtk-update-icon-cache)
if(NOT GTK_UPDATE_ICON_CACHE)
    message(STATUS "No gtk-update-icon-cache: the icon cache in ${ICON_THEME_DIR} is left as it is")
    return()
endif()
message(STATUS "Refreshing the icon cache: ${ICON_THEME_DIR}")
# -t: a theme folder of a private prefix has no index.theme of its own.
execute_process(COMMAND ${GTK_UPDATE_ICON_CACHE} -q -t -f ${ICON_THEME_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(WARNING "gtk-update-icon-cache failed on ${ICON_THEME_DIR}: ${status}")
endif()
