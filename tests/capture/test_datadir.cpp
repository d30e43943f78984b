// Finding the demo's files from anywhere: the working directory, --data, the build's demo/
// folder and an installed share/plovika, also after the installation has been moved.
#include <gtest/gtest.h>

#include "datadir.h"
#include "demo.h"
#include "capture_run.h"

#include <cstdio>
#include <unistd.h>

namespace {

TEST(DataDir, BelongsToTheExecutablesPlace) {
    struct Case {
        const char *exe, *data;
    } cases[] = {
        {"/usr/bin/plovika", "/usr/share/plovika"},
        {"/opt/p/bin/plovika", "/opt/p/share/plovika"},
        {"/home/u/src/build/plovika", "/home/u/src/build/demo"},
        // Only a folder named exactly bin/ is an installation's.
        {"/home/u/bin2/plovika", "/home/u/bin2/demo"},
        {"/bin/plovika", "/share/plovika"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(data_dir_of(c.exe), c.data) << c.exe;
}

// An installation into a temporary prefix, moved elsewhere after installing.
struct MovedInstall {
    ScratchDir root{"install"};
    std::string prefix = root.path + "/moved";
    bool ok = false;
    MovedInstall() {
        RunResult r = run(
            {CMAKE_COMMAND, "--install", PLOVIKA_BUILD_DIR, "--prefix", root.path + "/installed"});
        ok = exited_with(r.status, 0) &&
             rename((root.path + "/installed").c_str(), prefix.c_str()) == 0;
        EXPECT_TRUE(ok) << r.out << r.err;
    }
    std::string exe() const {
        return prefix + "/bin/plovika";
    }
};

TEST(DataDir, InstallHoldsProgramDataManPageDesktopEntryAndIcon) {
    MovedInstall inst;
    ASSERT_TRUE(inst.ok);
    for (const char *f :
         {"bin/plovika", "share/plovika/yo.ogg", "share/plovika/pictures/back.png",
          "share/plovika/pictures/error.png", "share/man/man6/plovika.6",
          "share/applications/plovika.desktop", "share/icons/hicolor/128x128/apps/plovika.png"})
        EXPECT_EQ(access((inst.prefix + "/" + f).c_str(), R_OK), 0) << f;
    EXPECT_EQ(access(inst.exe().c_str(), X_OK), 0);
    std::string desktop = read_file(inst.prefix + "/share/applications/plovika.desktop");
    EXPECT_NE(desktop.find("\nExec=plovika\n"), std::string::npos);
    EXPECT_NE(desktop.find("\nIcon=plovika\n"), std::string::npos);
}

// A short capture from a working directory without the files: the build's own demo/ folder, an
// installation moved after installing, and --data all find them, and the relative OUT still
// lands in the working directory.
TEST(DataDir, FoundFromAnyWorkingDirectory) {
    MovedInstall inst;
    ASSERT_TRUE(inst.ok);
    struct Case {
        std::string exe;
        std::vector<std::string> extra;
    } cases[] = {
        {PLOVIKA_BINARY, {}},
        {inst.exe(), {}},
        {inst.exe(), {"--data", PLOVIKA_DEMO_DIR}},
    };
    for (const Case &c : cases) {
        ScratchDir work{"elsewhere"};
        std::vector<std::string> args = {"--capture", "out", "--fps", "10", "--to", "0.3"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = run_plovika(args, work.path, c.exe);
        EXPECT_TRUE(exited_with(r.status, 0)) << c.exe << ": " << r.err;
        for (const char *f : {"frame_000000.png", "frame_000002.png", "soundtrack.wav"})
            EXPECT_EQ(access((work.path + "/out/" + f).c_str(), R_OK), 0) << c.exe << " " << f;
        // Every picture was there to load: no line about any of them.
        EXPECT_EQ(r.err.find("pictures/"), std::string::npos) << r.err;
    }
}

// Without its files the program says in one line where it looked, before it opens or starts
// anything.
TEST(DataDir, MissingDataIsOneLineNamingTheFolder) {
    MovedInstall inst;
    ASSERT_TRUE(inst.ok);
    std::string data = inst.prefix + "/share/plovika";
    ASSERT_EQ(rename(data.c_str(), (data + ".gone").c_str()), 0);
    ScratchDir work{"empty"}, other{"other"};
    const std::string &empty = work.path, &elsewhere = other.path;

    const std::string none = "plovika: no yo.ogg or pictures/ in ";
    struct Case {
        std::vector<std::string> args;
        std::string err; // the whole of standard error
    } cases[] = {
        {{}, none + "the working directory or in " + data + "\n"},
        {{"--windowed"}, none + "the working directory or in " + data + "\n"},
        {{"--data", elsewhere}, none + elsewhere + "\n"},
        {{"--data", empty + "/none"}, none + empty + "/none\n"},
    };
    for (const Case &c : cases) {
        RunResult r = run_plovika(c.args, empty, inst.exe());
        EXPECT_TRUE(exited_with(r.status, 1)) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
