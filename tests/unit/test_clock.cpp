// SPDX-License-Identifier: MIT
// The demo clock in whole milliseconds, and the Escape hook `key` as the render process and as
// the music process would call it.
#include <gtest/gtest.h>

#include "main.h"
#include "processes.h"
#include "proc.h"
#include "status.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static struct timespec fake_now;

static long long fake_reading() {
    return ms_from_timespec(fake_now);
}

// Reads the scene's clock from `clock`, started at its reading now, as the render process does.
static void start_clock(long long (*clock)()) {
    FrameDriver driver = frame_driver();
    driver.clock = clock;
    driver.start = clock();
    use_frame_driver(driver);
}

// Starts the clock at `start` as the render process does, then moves the fake clock to `now`.
static double elapsed(struct timespec start, struct timespec now) {
    fake_now = start;
    start_clock(fake_reading);
    fake_now = now;
    return getTime();
}

class Clock : public ::testing::Test {
  protected:
    void TearDown() override {
        start_clock(monotonic_clock_ms);
    }
};

TEST(ClockReading, CutsNanosecondsToWholeMilliseconds) {
    struct timespec ts = {1000, 999999999};
    EXPECT_EQ(ms_from_timespec(ts), 1000999LL);
    ts = {1001, 0};
    EXPECT_EQ(ms_from_timespec(ts), 1001000LL);
    ts = {7, 1999999};
    EXPECT_EQ(ms_from_timespec(ts), 7001LL);
}

TEST(ClockReading, LargeSecondsDoNotOverflow) {
    // 1.7e9 s is past what 32 bits hold once multiplied by 1000.
    struct timespec ts = {1700000000, 123456789};
    EXPECT_EQ(ms_from_timespec(ts), 1700000000123LL);
}

struct ElapsedCase {
    const char *name;
    struct timespec start, now;
    double expected_ms;
};

static void PrintTo(const ElapsedCase &c, std::ostream *os) {
    *os << c.name;
}

class ClockElapsed : public Clock, public ::testing::WithParamInterface<ElapsedCase> {};

TEST_P(ClockElapsed, TruncatesBeforeSubtracting) {
    const ElapsedCase &c = GetParam();
    EXPECT_EQ(elapsed(c.start, c.now), c.expected_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ClockElapsed,
    ::testing::Values(
        // 1 ns has passed, but the readings fall in two different milliseconds.
        ElapsedCase{"OneNanosecondAcrossASecond", {1000, 999999999}, {1001, 0}, 1},
        ElapsedCase{"OneNanosecondAcrossAMillisecond", {1000, 4999999}, {1000, 5000000}, 1},
        // Almost a whole millisecond passes inside one millisecond.
        ElapsedCase{"WithinOneMillisecond", {5000, 123000000}, {5000, 123999999}, 0},
        ElapsedCase{"SameReading", {5000, 123456789}, {5000, 123456789}, 0},
        // 8.5 s into the demo, on large readings.
        ElapsedCase{"EightAndAHalfSeconds", {1700000000, 250700000}, {1700000008, 750100000}, 8500},
        ElapsedCase{"AnHourAndABit", {1700000000, 0}, {1700003600, 1999999}, 3600001}),
    [](const ::testing::TestParamInfo<ElapsedCase> &info) { return info.param.name; });

TEST_F(Clock, FirstReadingOnTheRealClockIsZeroOrSmall) {
    start_clock(monotonic_clock_ms);
    double t = getTime();
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 100);
    EXPECT_EQ(t, (double)(long long)t);
}

TEST_F(Clock, RealClockFollowsTheMonotonicClock) {
    struct timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    long long reading = monotonic_clock_ms();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(reading, ms_from_timespec(before));
    EXPECT_LE(reading, ms_from_timespec(after));
}

// The wall clock as this test program sees it: the real one moved by wall_step seconds, as an NTP
// step or a manual change of the system time would move it. Calls to the monotonic clock pass
// through untouched.
static long wall_step;

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) {
    int r = (int)syscall(SYS_clock_gettime, id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += wall_step;
    return r;
}

extern "C" int gettimeofday(struct timeval *tv, void *) {
    struct timespec ts;
    int r = clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return r;
}

// An hour back and a day forward during a run: the demo time goes on as if nothing happened.
TEST_F(Clock, WallClockStepsDoNotMoveTheDemoTime) {
    start_clock(monotonic_clock_ms);
    double last = getTime();
    for (long step : {-3600L, 86400L, 0L}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wall_step = step;
        double t = getTime();
        EXPECT_GE(t, last + 19) << "wall clock moved by " << step << " s";
        EXPECT_LT(t, last + 1000) << "wall clock moved by " << step << " s";
        last = t;
    }
    wall_step = 0;
}

// Waits for a child without ever hanging: SIGKILL after `seconds`.
static int wait_child(pid_t child, double seconds = 5) {
    int st = wait_exit(child, seconds);
    if (st == -1)
        ADD_FAILURE() << "child " << child << " did not end in time";
    return st;
}

// A process that only waits for a signal, in a process group of its own.
static pid_t start_sleeper() {
    pid_t p = fork();
    if (p == 0) {
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        for (;;)
            pause();
    }
    setpgid(p, p);
    return p;
}

// As the render process: pid 0, and its music process signalled by its id. Another member of
// the caller's process group is not the demo's and is left alone.
TEST(Key, EscapeInTheRenderProcessSignalsItsMusicProcessOnly) {
    pid_t music = start_sleeper();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t caller = fork();
    if (caller == 0) {
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        close(fds[0]);
        pid_t member = fork();
        if (member == 0) {
            for (;;)
                pause();
        }
        if (write(fds[1], &member, sizeof member) != sizeof member)
            _exit(4);
        pid = 0;
        peer_pid = music;
        key(27);
        _exit(3);
    }
    close(fds[1]);
    pid_t member = -1;
    ssize_t n = read(fds[0], &member, sizeof member);
    close(fds[0]);
    int caller_status = wait_child(caller);
    EXPECT_TRUE(exited_with(caller_status, 0)) << "wait status " << caller_status;
    int music_status = wait_child(music);
    EXPECT_TRUE(killed_by(music_status, SIGINT)) << "wait status " << music_status;
    ASSERT_EQ(n, (ssize_t)sizeof member);
    EXPECT_EQ(kill(member, 0), 0) << "the group's other member was signalled";
    kill(member, SIGKILL);
}

// As the music process: pid is the render process's id; only that one is signalled.
TEST(Key, EscapeInTheMusicProcessSignalsTheRenderProcessAndExits) {
    pid_t render = start_sleeper();
    pid_t caller = fork();
    if (caller == 0) {
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        pid = render;
        peer_pid = render;
        key(27);
        _exit(3);
    }
    int caller_status = wait_child(caller);
    EXPECT_TRUE(exited_with(caller_status, 0)) << "wait status " << caller_status;
    int render_status = wait_child(render);
    EXPECT_TRUE(killed_by(render_status, SIGINT)) << "wait status " << render_status;
}

TEST(Key, OtherCodesDoNothing) {
    pid_t render = start_sleeper();
    pid_t caller = fork();
    if (caller == 0) {
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        // Neighbours of 27 and of its letters, the other control codes and the top of the range.
        const unsigned char codes[] = {0, 1, 13, 26, 28, 127, 'e', 'E', 'q', ' ', 155, 255};
        for (int as_render = 0; as_render < 2; as_render++) {
            pid = as_render ? 0 : render;
            peer_pid = render;
            for (unsigned char k : codes)
                key(k);
        }
        _exit(7);
    }
    int caller_status = wait_child(caller);
    EXPECT_TRUE(exited_with(caller_status, 7)) << "wait status " << caller_status;
    EXPECT_EQ(waitpid(render, nullptr, WNOHANG), 0) << "the render stand-in was signalled";
    kill(render, SIGKILL);
    int render_status = wait_child(render);
    EXPECT_TRUE(killed_by(render_status, SIGKILL)) << "wait status " << render_status;
}
