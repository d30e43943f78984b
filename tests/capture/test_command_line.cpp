// SPDX-License-Identifier: MIT
// The command line as a shell sees it: --help and --version into a standard output that cannot
// take them.
#include <gtest/gtest.h>

#include "capture_run.h"

#include <string>

namespace {

// A full disk must not pass for a written help text: status 1 and one line saying why.
TEST(CommandLine, AStandardOutputThatFailsGivesStatusOne) {
    ScratchDir work{"cmdline"};
    for (const char *option : {"--help", "--version"}) {
        ProcSpec cmd = plovika_spec({option}, work.path);
        cmd.out_path = "/dev/full";
        RunResult r = run(cmd, 30);
        EXPECT_TRUE(exited_with(r.status, 1)) << option << ": " << r.status;
        EXPECT_EQ(r.err, "plovika: write error: No space left on device\n") << option;
    }
}

} // namespace
