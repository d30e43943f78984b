// SPDX-License-Identifier: MIT
// Runs a file's GL tests on a private Xvfb with one 640x480 GL context made before the first test.
// gtest comes before the X headers, whose None and Bool macros clash with it.
#include <gtest/gtest.h>

#include "glcontext.h"
#include "xserver.h"

#include <cstdio>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    XServer server = start_xvfb();
    if (server.pid < 0) {
        fprintf(stderr, "could not start Xvfb: %s\n", server.log.c_str());
        return 1;
    }
    if (!make_gl_context(server.display, 640, 480)) {
        fprintf(stderr, "could not make a GL context on %s\n", server.display.c_str());
        stop_server(server);
        return 1;
    }
    int result = RUN_ALL_TESTS();
    destroy_gl_context();
    stop_server(server);
    return result;
}
