# SPDX-License-Identifier: MIT
# The sources as clang-format leaves them, with the project's own .clang-format: a file that slips
# through unformatted fails here rather than in the next person's diff.
find_program(CLANG_FORMAT clang-format)
if(CLANG_FORMAT)
    file(GLOB_RECURSE formatted_sources CONFIGURE_DEPENDS
        ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h
        ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.h
        ${PROJECT_SOURCE_DIR}/bench/*.c ${PROJECT_SOURCE_DIR}/tools/*.cpp
        ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.h
        ${PROJECT_SOURCE_DIR}/tests/*.c)
    add_test(NAME Format.SourcesAsClangFormatLeavesThem
        COMMAND ${CLANG_FORMAT} --dry-run -Werror --style=file ${formatted_sources}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(Format.SourcesAsClangFormatLeavesThem PROPERTIES LABELS style)
else()
    message(STATUS "clang-format not found: the sources' format is not checked")
endif()
