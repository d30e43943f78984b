// The demo clock in whole milliseconds, and the Escape hook `key` as the render process and as
// the music process would call it.
#include <gtest/gtest.h>

#include "main.h"
#include "proc.h"
#include "status.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

static struct timeval fake_now;

static long long fake_reading() {
    return ms_from_timeval(fake_now);
}

// Starts the clock at `start` as the render process does, then moves the fake clock to `now`.
static double elapsed(struct timeval start, struct timeval now) {
    fake_now = start;
    starttime = clock_reading();
    fake_now = now;
    return getTime();
}

class Clock : public ::testing::Test {
  protected:
    void SetUp() override {
        clock_reading = fake_reading;
    }
    void TearDown() override {
        clock_reading = wall_clock_ms;
    }
};

TEST(ClockReading, CutsMicrosecondsToWholeMilliseconds) {
    struct timeval tv = {1000, 999999};
    EXPECT_EQ(ms_from_timeval(tv), 1000999LL);
    tv = {1001, 0};
    EXPECT_EQ(ms_from_timeval(tv), 1001000LL);
    tv = {7, 1999};
    EXPECT_EQ(ms_from_timeval(tv), 7001LL);
}

TEST(ClockReading, TodaysSecondsDoNotOverflow) {
    // 1.7e9 s is past what 32 bits hold once multiplied by 1000.
    struct timeval tv = {1700000000, 123456};
    EXPECT_EQ(ms_from_timeval(tv), 1700000000123LL);
}

struct ElapsedCase {
    const char *name;
    struct timeval start, now;
    double expected_ms;
};

class ClockElapsed : public Clock, public ::testing::WithParamInterface<ElapsedCase> {};

TEST_P(ClockElapsed, TruncatesBeforeSubtracting) {
    const ElapsedCase &c = GetParam();
    EXPECT_EQ(elapsed(c.start, c.now), c.expected_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ClockElapsed,
    ::testing::Values(
        // 1 us has passed, but the readings fall in two different milliseconds.
        ElapsedCase{"OneMicrosecondAcrossASecond", {1000, 999999}, {1001, 0}, 1},
        ElapsedCase{"OneMicrosecondAcrossAMillisecond", {1000, 4999}, {1000, 5000}, 1},
        // 999 us pass inside one millisecond.
        ElapsedCase{"WithinOneMillisecond", {5000, 123000}, {5000, 123999}, 0},
        ElapsedCase{"SameReading", {5000, 123456}, {5000, 123456}, 0},
        // 8.5 s into the demo, on readings of today's size.
        ElapsedCase{"EightAndAHalfSeconds", {1700000000, 250700}, {1700000008, 750100}, 8500},
        ElapsedCase{"AnHourAndABit", {1700000000, 0}, {1700003600, 1999}, 3600001}),
    [](const ::testing::TestParamInfo<ElapsedCase> &info) { return info.param.name; });

TEST_F(Clock, FirstReadingOnTheRealClockIsZeroOrSmall) {
    clock_reading = wall_clock_ms;
    starttime = clock_reading();
    double t = getTime();
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 100);
    EXPECT_EQ(t, (double)(long long)t);
}

TEST_F(Clock, RealClockFollowsGettimeofday) {
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    long long reading = wall_clock_ms();
    gettimeofday(&after, nullptr);
    EXPECT_GE(reading, (long long)before.tv_sec * 1000 + before.tv_usec / 1000);
    EXPECT_LE(reading, (long long)after.tv_sec * 1000 + after.tv_usec / 1000);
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

// As the render process: pid 0, so the whole group is signalled, the caller included.
TEST(Key, EscapeInTheRenderProcessEndsItsWholeGroup) {
    // The group's second member is orphaned when the caller dies; we reap it to see its end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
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
        key(27);
        _exit(3);
    }
    close(fds[1]);
    pid_t member = -1;
    ssize_t n = read(fds[0], &member, sizeof member);
    close(fds[0]);
    int caller_status = wait_child(caller);
    EXPECT_TRUE(killed_by(caller_status, SIGINT)) << "wait status " << caller_status;
    ASSERT_EQ(n, (ssize_t)sizeof member);
    int member_status = wait_child(member);
    EXPECT_TRUE(killed_by(member_status, SIGINT)) << "wait status " << member_status;
}

// As the music process: pid is the render process's id; only that one is signalled.
TEST(Key, EscapeInTheMusicProcessSignalsTheRenderProcessAndExits) {
    pid_t render = start_sleeper();
    pid_t caller = fork();
    if (caller == 0) {
        setpgid(0, 0);
        signal(SIGINT, SIG_DFL);
        pid = render;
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
