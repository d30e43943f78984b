# SPDX-License-Identifier: MIT
# The picture tests' power-of-two case, on a Mesa told to be a GL 1.4 without non-power-of-two
# textures (the ordinary run skips it: llvmpipe takes textures of any size).
require_test_programs(gl_test_png_load)
add_test(NAME gl_test_png_load_pot_only
    COMMAND gl_test_png_load --gtest_filter=PngLoad.PowerOfTwoOnlyGLGetsTheNextPowersOfTwo)
set_tests_properties(gl_test_png_load_pot_only PROPERTIES TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "Running 0 tests" ENVIRONMENT
    "MESA_GL_VERSION_OVERRIDE=1.4;MESA_EXTENSION_OVERRIDE=-GL_ARB_texture_non_power_of_two")
