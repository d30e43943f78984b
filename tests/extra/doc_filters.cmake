# SPDX-License-Identifier: MIT
# The documents' `ctest -R` filters each name a test of this build (tests/support/doc_filters.sh).
file(GLOB filter_documents CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/*.md
    ${PROJECT_SOURCE_DIR}/docs/*.md)
add_test(NAME Documents.EveryCtestFilterNamesATest
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/doc_filters.sh ${PROJECT_BINARY_DIR}
        ${filter_documents})
set_tests_properties(Documents.EveryCtestFilterNamesATest PROPERTIES LABELS unit)
