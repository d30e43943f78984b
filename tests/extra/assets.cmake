# SPDX-License-Identifier: MIT
# The asset tests run the generators themselves (twice, for the same bytes), read what the build
# made in PLOVIKA_DEMO_DIR, and measure the tune with libebur128's loudness meter.
require_test_programs(unit_test_assets)
target_link_libraries(unit_test_assets PRIVATE PkgConfig::EBUR128 PkgConfig::VORBISFILE)
target_compile_definitions(unit_test_assets PRIVATE
    MAKE_PICTURES="$<TARGET_FILE:make_pictures>"
    MAKE_TUNE="$<TARGET_FILE:make_tune>"
    DEJAVU_SANS_BOLD="${DEJAVU_SANS_BOLD}"
    DEJAVU_SANS="${DEJAVU_SANS}")
add_dependencies(unit_test_assets demo_assets)
require_test_programs(gl_test_asset_pictures)
target_link_libraries(gl_test_asset_pictures PRIVATE PNG::PNG)
add_dependencies(gl_test_asset_pictures demo_assets)
