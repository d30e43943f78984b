# SPDX-License-Identifier: MIT
# The icon maker's test runs the tool itself.
require_test_programs(unit_test_make_icon)
add_dependencies(unit_test_make_icon make_icon)
target_compile_definitions(unit_test_make_icon PRIVATE MAKE_ICON="$<TARGET_FILE:make_icon>")
