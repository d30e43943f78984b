// SPDX-License-Identifier: MIT
// play.sh in a copy of its tree whose build steps are stubs and whose program only writes down
// how it was started: the arguments it passes on, a display that does not answer, and the
// recording it makes without any display.
#include <gtest/gtest.h>

#include "proc.h"
#include "status.h"
#include "xserver.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct PlayTree {
    ScratchDir root{"play"};
    PlayTree() {
        const std::string &r = root.path;
        for (const char *d : {"/scripts", "/bin", "/build", "/build/demo"})
            mkdir((r + d).c_str(), 0755);
        std::string script = read_file(PLOVIKA_SOURCE_DIR "/play.sh");
        EXPECT_FALSE(script.empty());
        put("/play.sh", script);
        put("/scripts/setup.sh", "#!/bin/sh\nexit 0\n");
        put("/bin/cmake", "#!/bin/sh\nexit 0\n");
        // One line per argument, then the folder it was started in.
        put("/build/plovika", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done >../started\n"
                              "pwd >>../started\n");
    }
    void put(const char *name, const std::string &text) {
        ASSERT_TRUE(write_file(root.path + name, text));
        chmod((root.path + name).c_str(), 0755);
    }
    RunResult play(const std::vector<std::string> &args, const std::string &display) {
        ProcSpec cmd;
        cmd.argv = {root.path + "/play.sh"};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.env = {"DISPLAY=" + display, "PATH=" + root.path + "/bin:" + getenv("PATH")};
        return run(cmd, 60);
    }
    // What the program was started with, one line each, and its folder last; empty: not started.
    std::string started() const {
        return read_file(root.path + "/build/started");
    }
};

TEST(PlayScript, PassesItsArgumentsOnOrRecordsOrRefusesADeadDisplay) {
    XServer x = start_xvfb();
    ASSERT_GT(x.pid, 0) << x.log;
    struct Case {
        std::string display;
        std::vector<std::string> args;
        int status;
        std::string started; // the program's arguments, one a line; empty: not started
        std::string err;     // a piece of standard error; empty: nothing on it
    } cases[] = {
        {x.display, {"--no-flash", "--windowed"}, 0, "--no-flash\n--windowed\n", ""},
        {x.display, {"a b", ""}, 0, "a b\n\n", ""},
        {"", {"--no-flash"}, 0, "--capture\n../plovika.mp4\n--no-flash\n", ""},
        {"", {}, 0, "--capture\n../plovika.mp4\n", ""},
        {"", {"--version"}, 0, "--version\n", ""},
        {"", {"--capture", "x.mkv"}, 0, "--capture\nx.mkv\n", ""},
        // No server has a display this high: the tests take theirs from 100-899.
        {":9999", {"--no-flash"}, 1, "", "play.sh: the X display :9999 does not answer"},
    };
    for (const Case &c : cases) {
        PlayTree tree;
        RunResult r = tree.play(c.args, c.display);
        std::string what = "DISPLAY=" + c.display + " " + (c.args.empty() ? "" : c.args[0]);
        EXPECT_TRUE(exited_with(r.status, c.status)) << what << ": " << r.status << " " << r.err;
        std::string started = tree.started();
        if (c.started.empty()) {
            EXPECT_EQ(started, "") << what;
        } else {
            EXPECT_EQ(started, c.started + tree.root.path + "/build/demo\n") << what;
        }
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << what;
        } else {
            // One line, and nothing recorded.
            EXPECT_EQ(r.err, c.err + " (unset DISPLAY to record instead)\n") << what;
            EXPECT_EQ(r.out.find("recording"), std::string::npos) << r.out;
        }
    }
    stop_server(x);
}

} // namespace
