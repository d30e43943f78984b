# SPDX-License-Identifier: MIT
# The AppStream metainfo as software centres read it: appstreamcli's pedantic validation, where
# even a hint (P:) or an info line (I:) fails, since each is something a centre shows worse.
find_program(APPSTREAMCLI appstreamcli)
if(APPSTREAMCLI)
    add_test(NAME AppStream.MetainfoPassesPedanticValidation
        COMMAND ${APPSTREAMCLI} validate --pedantic --no-net
            ${PROJECT_SOURCE_DIR}/data/org.plovika.plovika.metainfo.xml)
    set_tests_properties(AppStream.MetainfoPassesPedanticValidation PROPERTIES LABELS unit
        FAIL_REGULAR_EXPRESSION "(^|\n)[EWIP]: ")
else()
    message(STATUS "appstreamcli not found: the AppStream metainfo is not validated")
endif()
