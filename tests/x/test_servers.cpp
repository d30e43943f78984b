// SPDX-License-Identifier: MIT
// The tests' own X servers: the display numbers they take (PLOVIKA_TEST_DISPLAYS) and what a
// server that was killed leaves behind, which would otherwise use its number up for good.
#include <gtest/gtest.h>

#include "xserver.h"

#include <X11/Xlib.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static std::string lock_of(int n) {
    return "/tmp/.X" + std::to_string(n) + "-lock";
}

static std::string socket_of(int n) {
    return "/tmp/.X11-unix/X" + std::to_string(n);
}

// Numbers of this program's own, so that the other tests running meanwhile never take them: the
// top of the configured range, or above the default one.
static int own_display(int k) {
    int first, last;
    bool set = getenv("PLOVIKA_TEST_DISPLAYS") && *getenv("PLOVIKA_TEST_DISPLAYS");
    if (set && test_display_range(&first, &last) && last - first >= 20)
        return last - k;
    return 990 - k;
}

// A second suite may run beside this one (as the load for the other): its own numbers are these
// same ones, so each test here holds them, through a lock of their own, for as long as it runs.
class TestDisplays : public testing::Test {
  protected:
    int held = -1;
    void SetUp() override {
        held = open("/tmp/.plovika-own-displays.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
    }
    void TearDown() override {
        if (held >= 0)
            close(held);
    }
};

// PLOVIKA_TEST_DISPLAYS for the servers this test starts, put back when it ends.
struct DisplayRange {
    std::string before;
    bool had;
    explicit DisplayRange(const std::string &range) {
        const char *old = getenv("PLOVIKA_TEST_DISPLAYS");
        had = old != nullptr;
        before = old ? old : "";
        setenv("PLOVIKA_TEST_DISPLAYS", range.c_str(), 1);
    }
    ~DisplayRange() {
        if (had)
            setenv("PLOVIKA_TEST_DISPLAYS", before.c_str(), 1);
        else
            unsetenv("PLOVIKA_TEST_DISPLAYS");
    }
};

TEST_F(TestDisplays, TheRangeIsReadAsFirstDashLast) {
    struct Case {
        const char *value;
        bool valid;
        int first, last;
    } cases[] = {
        {"", true, 100, 899},      {"300-310", true, 300, 310}, {"7-7", true, 7, 7},
        {"310-300", false, 0, 0},  {"300", false, 0, 0},        {"300-", false, 0, 0},
        {"300-310x", false, 0, 0}, {"a-b", false, 0, 0},        {"-5-3", false, 0, 0},
    };
    for (const Case &c : cases) {
        DisplayRange range(c.value);
        int first = -1, last = -1;
        EXPECT_EQ(test_display_range(&first, &last), c.valid) << "'" << c.value << "'";
        if (c.valid) {
            EXPECT_EQ(first, c.first) << "'" << c.value << "'";
            EXPECT_EQ(last, c.last) << "'" << c.value << "'";
        }
    }
}

TEST_F(TestDisplays, ServersStayInTheRangeAndSayWhenItIsFull) {
    int n = own_display(0);
    DisplayRange range(std::to_string(n) + "-" + std::to_string(n));
    XServer first = start_xvfb(64, 64);
    ASSERT_GT(first.pid, 0) << first.log;
    EXPECT_EQ(first.display, ":" + std::to_string(n));
    XServer second = start_xvfb(64, 64);
    EXPECT_EQ(second.pid, -1);
    EXPECT_EQ(second.log,
              "no free display number in " + std::to_string(n) + "-" + std::to_string(n));
    stop_server(second);
    stop_server(first);

    DisplayRange bad("lots");
    XServer none = start_xvfb(64, 64);
    EXPECT_EQ(none.pid, -1);
    EXPECT_EQ(none.log, "PLOVIKA_TEST_DISPLAYS is not FIRST-LAST");
}

// SIGKILL gives Xvfb no chance to remove its lock and socket; stopping it must, or the number
// is gone for every later run.
TEST_F(TestDisplays, AKilledServerLeavesNothingBehind) {
    int n = own_display(1);
    DisplayRange range(std::to_string(n) + "-" + std::to_string(n));
    XServer s = start_xvfb(64, 64);
    ASSERT_GT(s.pid, 0) << s.log;
    // (Started with -displayfd, Xvfb takes no lock file; Xorg does.)
    ASSERT_TRUE(exists(socket_of(n)));
    kill(s.pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return waitpid(s.pid, nullptr, WNOHANG) == s.pid; }, 10));
    // What the server left: a socket nobody answers on.
    EXPECT_TRUE(exists(socket_of(n)));
    EXPECT_EQ(XOpenDisplay(s.display.c_str()), nullptr);
    stop_server(s);
    EXPECT_FALSE(exists(lock_of(n)));
    EXPECT_FALSE(exists(socket_of(n)));

    XServer again = start_xvfb(64, 64);
    EXPECT_EQ(again.display, ":" + std::to_string(n)) << again.log;
    stop_server(again);
}

// What a killed server of an earlier run left (before this run, or by a crashed test program)
// is cleared when the number is next claimed; a live server's files are not touched.
TEST_F(TestDisplays, LeftoversOfADeadServerAreClearedAndALiveOnesKept) {
    int n = own_display(2);
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    FILE *lock = fopen(lock_of(n).c_str(), "w");
    ASSERT_NE(lock, nullptr);
    fprintf(lock, "%10d\n", (int)dead);
    fclose(lock);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_of(n).c_str());
    ASSERT_EQ(bind(fd, (struct sockaddr *)&addr, sizeof addr), 0) << socket_of(n);
    close(fd); // bound, never listened on: a socket file nobody answers

    DisplayRange range(std::to_string(n) + "-" + std::to_string(n));
    XServer s = start_xvfb(64, 64);
    ASSERT_GT(s.pid, 0) << s.log;
    EXPECT_EQ(s.display, ":" + std::to_string(n));

    // A running server's lock and socket, of a process the tests did not start, stay.
    int held = own_display(3);
    std::string held_lock = lock_of(held);
    lock = fopen(held_lock.c_str(), "w");
    ASSERT_NE(lock, nullptr);
    fprintf(lock, "%10d\n", (int)s.pid);
    fclose(lock);
    clear_dead_server_files(held);
    EXPECT_TRUE(exists(held_lock));
    unlink(held_lock.c_str());
    stop_server(s);
}
