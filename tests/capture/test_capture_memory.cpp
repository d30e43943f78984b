// SPDX-License-Identifier: MIT
// A capture under a memory limit (ulimit -v in the child's shell): whatever runs short (the GL
// driver's loading or its threads, the frames in flight, the capture's threads), it ends with a
// line that says memory ran out and status 1, or succeeds; never an abort, a crash or a line that
// blames a missing package.
#include <gtest/gtest.h>

#include "capture_run.h"

#include <string>

namespace {

struct Limit {
    const char *name;
    long kib;           // ulimit -v
    const char *out;    // OUT
    const char *always; // the line the run always ends with, or null where the limit is met in
                        // a place that varies from run to run
};

void PrintTo(const Limit &l, std::ostream *os) {
    *os << l.name;
}

// A line of the capture's own that puts the failure down to memory: the capture's "out of memory
// while ..." or, where a write ran short, the path with the system's ENOMEM.
bool says_memory_ran_out(const std::string &err) {
    size_t at = 0;
    while ((at = err.find("plovika: ", at)) != std::string::npos) {
        std::string line = err.substr(at, err.find('\n', at) - at);
        if (line.find("out of memory while ") != std::string::npos ||
            line.find("Cannot allocate memory") != std::string::npos)
            return true;
        at += line.size();
    }
    return false;
}

class CaptureOutOfMemory : public ::testing::TestWithParam<Limit> {};

TEST_P(CaptureOutOfMemory, EndsWithItsLineAndStatusOne) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory does not fit under a limit";
#endif
    const Limit &l = GetParam();
    ScratchDir dir{"memory"};
    ProcSpec cmd = plovika_spec({}, dir.path);
    cmd.argv = {"/bin/sh", "-c",           "ulimit -v " + std::to_string(l.kib) + " && exec \"$@\"",
                "sh",      PLOVIKA_BINARY, "--capture",
                l.out,     "--from",       "26",
                "--to",    "26.2"};
    RunResult r = run(cmd, 120);
    std::string err = r.err;
    EXPECT_TRUE(exited_with(r.status, 0) || exited_with(r.status, 1))
        << "status " << r.status << ": " << err;
    for (const char *wrong : {"Debian package", "framebuffer object is not complete",
                              "terminate called", "no EGL", "libpng"})
        EXPECT_EQ(err.find(wrong), std::string::npos) << wrong << " in: " << err;
    if (l.always) {
        EXPECT_TRUE(exited_with(r.status, 1)) << err;
        EXPECT_NE(err.find(l.always), std::string::npos) << err;
    } else if (exited_with(r.status, 1) && std::string(l.out) == "frames") {
        EXPECT_TRUE(says_memory_ran_out(err)) << err;
    } else if (exited_with(r.status, 1)) {
        // The encoder is under the limit too, and may be the one that says it ran short.
        EXPECT_TRUE(says_memory_ran_out(err) || err.find("ffmpeg") != std::string::npos) << err;
    }
    printf("%s: status %d\n%s", l.name, r.status, err.c_str());
}

// 250 MB leaves too little for the GL driver to load; from 500 MB up the driver gets as many
// threads as fit and the shortage comes later, at a place that varies.
const Limit kLimits[] = {
    {"DriverCannotLoadForFrames", 250000, "frames",
     "plovika: out of memory while loading the GL driver"},
    {"DriverCannotLoadForAVideo", 250000, "a.mp4",
     "plovika: out of memory while loading the GL driver"},
    {"FramesAt500MB", 500000, "frames", nullptr},
    {"FramesAt800MB", 800000, "frames", nullptr},
    {"FramesAt1100MB", 1100000, "frames", nullptr},
    {"VideoAt800MB", 800000, "a.mp4", nullptr},
    {"VideoAt1100MB", 1100000, "a.webm", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Capture, CaptureOutOfMemory, ::testing::ValuesIn(kLimits),
                         [](const ::testing::TestParamInfo<Limit> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
