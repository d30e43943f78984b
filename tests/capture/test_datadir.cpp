// SPDX-License-Identifier: MIT
// Finding the demo's files from anywhere: the working directory, --data, the build's demo/
// folder and an installed share/plovika, also after the installation has been moved; what an
// installation holds, the icon cache it refreshes and the uninstall that takes it away.
#include <gtest/gtest.h>

#include "datadir.h"
#include "demo.h"
#include "doc_links.h"
#include "capture_run.h"

#include "png_read.h"

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// cmake --install writes the build's install_manifest.txt, which the uninstall reads: the tests
// that install take turns.
struct InstallTurn {
    int fd = open(PLOVIKA_BUILD_DIR "/install-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    InstallTurn() {
        flock(fd, LOCK_EX);
    }
    ~InstallTurn() {
        close(fd);
    }
};

RunResult install(const std::string &prefix, const std::vector<std::string> &env = {}) {
    return run({CMAKE_COMMAND, "--install", PLOVIKA_BUILD_DIR, "--prefix", prefix}, env, 120);
}

TEST(DataDir, BelongsToTheExecutablesPlace) {
    struct Case {
        const char *exe, *from_bin, *data;
    } cases[] = {
        {"/usr/bin/plovika", "../share/plovika", "/usr/share/plovika"},
        // A Debian game.
        {"/usr/games/plovika", "../share/games/plovika", "/usr/share/games/plovika"},
        {"/opt/p/bin/plovika", "../share/plovika", "/opt/p/share/plovika"},
        {"/opt/p/lib/x/plovika", "../../share/plovika", "/opt/p/share/plovika"},
        {"/bin/plovika", "../share/plovika", "/share/plovika"},
        // Nothing above the root.
        {"/plovika", "../../share/plovika", "/share/plovika"},
        {"/a/b/plovika", "./data//./", "/a/b/data"},
        {"/a/b/plovika", ".", "/a/b"},
        {"/a/b/plovika", "/srv/./p/../plovika/", "/srv/plovika"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(data_dir_of(c.exe, c.from_bin), c.data) << c.exe << " " << c.from_bin;
}

// An installation into a temporary prefix, moved elsewhere after installing.
struct MovedInstall {
    ScratchDir root{"install"};
    std::string prefix = root.path + "/moved";
    bool ok = false;
    MovedInstall() {
        InstallTurn turn;
        RunResult r = install(root.path + "/installed");
        ok = exited_with(r.status, 0) &&
             rename((root.path + "/installed").c_str(), prefix.c_str()) == 0;
        EXPECT_TRUE(ok) << r.out << r.err;
    }
    std::string exe() const {
        return prefix + "/bin/plovika";
    }
};

TEST(DataDir, InstallHoldsProgramDataManPageDesktopEntryAndIcons) {
    MovedInstall inst;
    ASSERT_TRUE(inst.ok);
    for (const char *f : {"bin/plovika", "share/plovika/yo.ogg", "share/plovika/pictures/back.png",
                          "share/plovika/pictures/error.png", "share/man/man6/plovika.6",
                          "share/applications/plovika.desktop", "share/doc/plovika/LICENSE",
                          "share/doc/plovika/NEWS", "share/doc/plovika/README.md",
                          "share/metainfo/org.plovika.plovika.metainfo.xml",
                          "share/bash-completion/completions/plovika"})
        EXPECT_EQ(access((inst.prefix + "/" + f).c_str(), R_OK), 0) << f;
    EXPECT_EQ(access(inst.exe().c_str(), X_OK), 0);
    // The installed README's links reach the installed documents, pictures and headings.
    const std::string docs = inst.prefix + "/share/doc/plovika";
    std::vector<std::string> documents = markdown_documents(docs);
    EXPECT_GE(documents.size(), 2u) << "no docs/*.md installed beside README.md";
    for (const std::string &document : documents)
        for (const std::string &broken : broken_links(docs, document))
            ADD_FAILURE() << "installed " << broken;
    // Every size the icon theme asks for, each the same picture.
    std::vector<unsigned char> largest;
    for (int size : {48, 64, 128, 256}) {
        std::string n = std::to_string(size);
        std::string icon =
            inst.prefix + "/share/icons/hicolor/" + n + "x" + n + "/apps/plovika.png";
        int w = 0, h = 0;
        std::vector<unsigned char> rgb;
        ASSERT_TRUE(read_png_rgb(icon, &w, &h, &rgb)) << icon;
        EXPECT_EQ(w, size);
        EXPECT_EQ(h, size);
        if (size == 256)
            largest = rgb;
    }
    int w = 0, h = 0;
    std::vector<unsigned char> small;
    ASSERT_TRUE(read_png_rgb(inst.prefix + "/share/icons/hicolor/128x128/apps/plovika.png", &w, &h,
                             &small));
    // The 128 icon is the 256 one halved: the mean of each 2x2 block, give or take the rounding.
    for (int y = 0; y < 128; y += 17)
        for (int x = 0; x < 128; x += 13)
            for (int c = 0; c < 3; c++) {
                int sum = 0;
                for (int j = 0; j < 2; j++)
                    for (int i = 0; i < 2; i++)
                        sum += largest[((2 * y + j) * 256 + 2 * x + i) * 3 + c];
                EXPECT_NEAR(small[(y * 128 + x) * 3 + c], sum / 4.0, 1.0) << x << "," << y;
            }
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

// A working directory plays only with the whole set: with part of it (an empty pictures/, the
// tune alone, a picture short) an installed program plays its own files, and says in one line
// what the working directory lacks when it holds any of them. --data still plays any folder.
struct PartCase {
    const char *name;
    std::vector<std::string> files; // what the working directory holds, "pictures/" a bare folder
    bool data_here;                 // --data .
    bool played_here;               // the working directory's files play
    std::string err;                // the line about the working directory, "" for none
};

void PrintTo(const PartCase &c, std::ostream *os) {
    *os << c.name;
}

class DataDirPart : public ::testing::TestWithParam<PartCase> {};

const std::vector<std::string> all_pictures = {"pictures/lol.png",    "pictures/back.png",
                                               "pictures/test.png",   "pictures/scroll.png",
                                               "pictures/lolsex.png", "pictures/error.png"};

std::vector<std::string> whole_set_less(const std::string &gone) {
    std::vector<std::string> files;
    if (gone != "yo.ogg")
        files.push_back("yo.ogg");
    for (const std::string &p : all_pictures)
        if (p != gone)
            files.push_back(p);
    return files;
}

// The working directory's pictures are 16x8: the capture's --verbose-less line "pictures/x.png"
// does not tell them apart, so the test asks the program where it played from through its frames:
// a picture of its own makes the closing card's frame differ from the installed one.
TEST_P(DataDirPart, AnInstalledProgramPlaysItsOwnFilesUnlessTheSetIsWhole) {
    const PartCase &c = GetParam();
    MovedInstall inst;
    ASSERT_TRUE(inst.ok);
    std::string data = inst.prefix + "/share/plovika";
    ScratchDir work{"part"};
    mkdir((work.path + "/pictures").c_str(), 0755);
    for (const std::string &f : c.files) {
        if (f == "pictures/")
            continue;
        // The tune a copy of the installed one; the pictures no pictures at all, so that each one
        // played from here says so in a line of its own.
        std::string bytes = f == "yo.ogg" ? read_file(data + "/yo.ogg") : "not a picture";
        ASSERT_TRUE(write_file(work.path + "/" + f, bytes)) << f;
    }
    std::vector<std::string> args = {"--capture", "out", "--fps", "10", "--to", "0.2"};
    if (c.data_here)
        args.insert(args.end(), {"--data", "."});
    RunResult r = run_plovika(args, work.path, inst.exe());
    // A capture needs every picture: played from here, it fails saying so.
    EXPECT_TRUE(exited_with(r.status, c.played_here ? 1 : 0)) << r.err;
    std::string part = c.err.empty() ? "" : "plovika: " + c.err + data + "\n";
    int part_lines = 0, own_pictures = 0;
    for (const std::string &line : lines_of(r.err)) {
        part_lines += line.find("working directory") != std::string::npos;
        own_pictures += line.rfind("Could not load picture pictures/", 0) == 0;
    }
    EXPECT_EQ(part_lines, c.err.empty() ? 0 : 1) << r.err;
    if (!part.empty()) {
        EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    }
    // Played here, every picture of the working directory's (none is one) or missing from it
    // has its line; played from the installation, none.
    EXPECT_EQ(own_pictures, c.played_here ? 6 : 0) << r.err;
    EXPECT_EQ(access((work.path + "/out/frame_000001.png").c_str(), R_OK), c.played_here ? -1 : 0)
        << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DataDirPart,
    ::testing::Values(
        PartCase{"EmptyPicturesFolder", {"pictures/"}, false, false, ""},
        PartCase{"TuneAlone",
                 {"yo.ogg"},
                 false,
                 false,
                 "the working directory holds only part of the demo's files (no "
                 "pictures/lol.png, pictures/back.png, pictures/test.png, pictures/scroll.png, "
                 "pictures/lolsex.png, pictures/error.png): playing those in "},
        PartCase{"OnePictureShort", whole_set_less("pictures/error.png"), false, false,
                 "the working directory holds only part of the demo's files (no "
                 "pictures/error.png): playing those in "},
        PartCase{"NoTune", whole_set_less("yo.ogg"), false, false,
                 "the working directory holds only part of the demo's files (no yo.ogg): "
                 "playing those in "},
        PartCase{"WholeSet", whole_set_less(""), false, true, ""},
        PartCase{"PartNamedByData", whole_set_less("pictures/error.png"), true, true, ""}),
    [](const ::testing::TestParamInfo<PartCase> &i) { return std::string(i.param.name); });

bool have_icon_cache_tool() {
    return run({"sh", "-c", "command -v gtk-update-icon-cache"}).status == 0;
}

// An install into a prefix of its own refreshes the icon theme's cache, so that GTK finds the
// icon at once; one into a DESTDIR (a package's staging tree) leaves the cache to the package
// manager. The uninstall target takes away every file and the data folder, and refreshes the cache.
TEST(DataDir, InstallRefreshesTheIconCacheAndUninstallTakesEverythingAway) {
    if (!have_icon_cache_tool())
        GTEST_SKIP() << "no gtk-update-icon-cache (scripts/setup.sh test installs it)";
    ScratchDir root{"uninstall"};
    InstallTurn turn;
    struct Case {
        std::string prefix, destdir;
    } cases[] = {{root.path + "/own", ""}, {"/usr/local", root.path + "/staged"}};
    for (const Case &c : cases) {
        std::vector<std::string> env = {"DESTDIR=" + c.destdir};
        RunResult r = install(c.prefix, env);
        ASSERT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
        std::string top = c.destdir + c.prefix;
        std::string cache = top + "/share/icons/hicolor/icon-theme.cache";
        if (c.destdir.empty()) {
            EXPECT_NE(read_file(cache).find("plovika"), std::string::npos) << cache;
        } else {
            EXPECT_EQ(access(cache.c_str(), F_OK), -1) << cache;
        }
        std::vector<std::string> files;
        std::string manifest = read_file(PLOVIKA_BUILD_DIR "/install_manifest.txt");
        for (size_t at = 0, nl; at < manifest.size(); at = nl + 1) {
            nl = manifest.find('\n', at);
            if (nl == std::string::npos)
                nl = manifest.size();
            files.push_back(c.destdir + manifest.substr(at, nl - at));
        }
        ASSERT_GE(files.size(), 14u) << manifest;
        for (const std::string &f : files)
            ASSERT_EQ(access(f.c_str(), F_OK), 0) << f;

        r = run({CMAKE_COMMAND, "--build", PLOVIKA_BUILD_DIR, "--target", "uninstall"}, env, 120);
        EXPECT_TRUE(exited_with(r.status, 0)) << r.out << r.err;
        for (const std::string &f : files)
            EXPECT_EQ(access(f.c_str(), F_OK), -1) << f;
        EXPECT_EQ(access((top + "/share/plovika").c_str(), F_OK), -1);
        if (c.destdir.empty()) {
            EXPECT_EQ(read_file(cache).find("plovika"), std::string::npos) << cache;
        }
    }
}

} // namespace
