// SPDX-License-Identifier: MIT
// The share of the cores: it follows the cores the process may run on, not the machine's, never
// asks for many more threads than there are, and reaches the encoder and the GL driver.
#include <gtest/gtest.h>

#include "capture.h"
#include "capture_run.h"
#include "demo.h"

#include <csignal>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string demo_dir = PLOVIKA_BUILD_DIR "/demo";

// Runs `f` on the first `n` cores of those the test may use, then gives the others back; what
// `f` starts inherits the mask.
template <typename F> void on_cores(int n, F f) {
    cpu_set_t all, some;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; cpu++)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &some);
            taken++;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    f();
    sched_setaffinity(0, sizeof all, &all);
}

int usable_cores() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

TEST(CaptureShare, FollowsTheCoresItMayUseAndStaysNearThem) {
    int most = usable_cores();
    CoreShare before_video{}, before_frames{};
    for (int n : {1, 2, 3, 4, 6, 8, 12, 16, 32, 64}) {
        if (n > most)
            break;
        on_cores(n, [&] {
            SCOPED_TRACE("cores " + std::to_string(n));
            CoreShare video = share_cores(true, 1920, 1080),
                      frames = share_cores(false, 1920, 1080);
            EXPECT_EQ(video.cores, n);
            EXPECT_EQ(frames.cores, n);
            EXPECT_GE(video.driver, 1);
            EXPECT_GE(video.workers, 1);
            // x264 overlaps its frames only with two threads or more.
            EXPECT_GE(video.encoder, 2);
            EXPECT_GE(frames.workers, 2);
            EXPECT_EQ(frames.encoder, 0);
            // llvmpipe's threads meet at every frame's end: with the drawing thread they never
            // want more cores than there are. The PNG writers give way to them, and together
            // they ask for at most half as many again.
            EXPECT_LE(frames.driver + 1, std::max(n, 2));
            EXPECT_LE(frames.driver + frames.workers + 1, std::max(4, n + n / 2 + 1));
            // x264's threads wait on each other often enough that a few more may be asked for,
            // but never each part sized to the whole set.
            EXPECT_LE(video.driver + video.workers + video.encoder, std::max(4, n + n / 4 + 1));
            // More cores never take threads away from any part.
            EXPECT_GE(video.driver, before_video.driver);
            EXPECT_GE(video.encoder, before_video.encoder);
            EXPECT_GE(frames.driver, before_frames.driver);
            EXPECT_GE(frames.workers, before_frames.workers);
            before_video = video;
            before_frames = frames;
        });
    }
}

// Small frames give llvmpipe fewer threads than large ones on many cores, never none and never
// more than the folder's share; the writers keep theirs.
TEST(CaptureShare, AFolderOfSmallFramesGivesTheDriverFewerThreads) {
    int most = usable_cores();
    for (int n : {1, 2, 4, 8, 16, 64}) {
        if (n > most)
            break;
        on_cores(n, [&] {
            SCOPED_TRACE("cores " + std::to_string(n));
            CoreShare whole = share_cores(false, 3840, 2160);
            struct Size {
                int w, h;
            } sizes[] = {{2, 2}, {64, 64}, {320, 240}, {640, 480}, {1920, 1080}, {3840, 2160}};
            int before = 0;
            for (const Size &z : sizes) {
                CoreShare fit = share_cores(false, z.w, z.h);
                SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h));
                EXPECT_GE(fit.driver, 1);
                EXPECT_LE(fit.driver, whole.driver);
                EXPECT_GE(fit.driver, before) << "a larger frame got fewer threads";
                EXPECT_EQ(fit.workers, whole.workers);
                before = fit.driver;
            }
            EXPECT_EQ(share_cores(false, 1920, 1080).driver, whole.driver);
            if (n >= 16) {
                EXPECT_LT(share_cores(false, 640, 480).driver, whole.driver);
            }
        });
    }
}

// A capture under two cores of a larger machine tells ffmpeg and llvmpipe the share of two.
TEST(CaptureShare, TheEncoderAndTheDriverAreToldTheShare) {
    if (usable_cores() < 4)
        GTEST_SKIP() << "needs a machine of 4 cores or more to tell the share from the machine's";
    ScratchDir dir{"share"};
    mkdir((dir.path + "/bin").c_str(), 0755);
    std::string told = dir.path + "/told";
    // Keeps its arguments and the driver's thread count, takes every byte, and says it
    // encoded every 640x480 frame of them.
    write_file(dir.path + "/bin/ffmpeg",
               "#!/bin/sh\nprintf '%s\\n' \"LP=$LP_NUM_THREADS\" \"$@\" >" + told +
                   "\ncat <&4 >/dev/null &\n"
                   "frames=$(cat <&3 | wc -c)\nwait\n"
                   "for last; do :; done\nprintf x >\"$last\"\n"
                   "echo \"frame=$((frames / 460800))\" >&5\n"
                   "echo progress=end >&5\n");
    chmod((dir.path + "/bin/ffmpeg").c_str(), 0755);
    CoreShare expected{};
    RunResult r;
    on_cores(2, [&] {
        expected = share_cores(true, 640, 480);
        ProcSpec cmd =
            plovika_spec({"--data", demo_dir, "--capture", "x.mp4", "--to", "0.2"}, dir.path);
        cmd.env.push_back("PATH=" + dir.path + "/bin:/usr/bin:/bin");
        r = run(cmd, 120);
    });
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    std::string args = read_file(told);
    EXPECT_NE(args.find("\n-threads\n" + std::to_string(expected.encoder) + "\n"),
              std::string::npos)
        << args;
    if (!getenv("LP_NUM_THREADS")) {
        EXPECT_EQ(args.rfind("LP=" + std::to_string(expected.driver) + "\n", 0), 0u) << args;
    }
    EXPECT_LE(expected.encoder, 2);
}

// In a folder capture the PNG writers give way to the drawing: llvmpipe's threads, which wait on
// each other at every frame's end, keep the priority the capture started with.
TEST(CaptureShare, TheWritersGiveWayToTheDrawing) {
    ScratchDir dir{"yield"};
    ProcSpec cmd =
        plovika_spec({"--data", demo_dir, "--capture", "frames", "--to", "600"}, dir.path);
    cmd.err_path = "err";
    // One pipeline, so that its threads are this process's.
    cmd.env.push_back("PLOVIKA_CAPTURE_PIECES=1");
    pid_t pid = spawn(cmd);
    ASSERT_GT(pid, 0);
    int drawing = 0, yielding = 0, others_lowered = 0;
    auto look = [&] {
        drawing = yielding = others_lowered = 0;
        for (const std::string &task : names_in("/proc/" + std::to_string(pid) + "/task")) {
            std::string stat =
                read_file("/proc/" + std::to_string(pid) + "/task/" + task + "/stat");
            size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos)
                continue;
            // After the name come the state and fields 4 on; the nice value is field 19.
            std::istringstream rest(stat.substr(close + 2));
            std::string field;
            for (int i = 3; i <= 19 && rest >> field; i++) {
            }
            int nice = atoi(field.c_str());
            if (stat.compare(open + 1, 8, "llvmpipe") == 0) {
                drawing++;
                others_lowered += nice != 0;
            } else {
                yielding += nice == 10;
            }
        }
        return drawing > 0 && yielding == share_cores(false, 640, 480).workers;
    };
    bool seen = wait_until(look, 60);
    kill(pid, SIGKILL);
    wait_exit(pid, 30);
    EXPECT_TRUE(seen) << "llvmpipe threads " << drawing << ", threads at nice 10 " << yielding
                      << read_file(dir.path + "/err");
    EXPECT_EQ(others_lowered, 0);
}

} // namespace
