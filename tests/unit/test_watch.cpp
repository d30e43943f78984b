// SPDX-License-Identifier: MIT
// The data folder's watch on real files in a scratch folder: what counts as a change, what does
// not, and that a burst is told once the writing has settled.
#include <gtest/gtest.h>

#include "proc.h"
#include "watch.h"

#include <cstdio>
#include <cctype>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kPaths[] = {"yo.ogg", "pictures/back.png", "pictures/test.png"};
const unsigned kTune = 1, kBack = 2, kTest = 4;

void write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// A folder with the watched files in place and the watch started on it.
struct Watched {
    ScratchDir dir{"watch"};
    Watched() {
        mkdir((dir.path + "/pictures").c_str(), 0755);
        for (const char *p : kPaths)
            write_file(dir.path + "/" + p, "old");
        EXPECT_EQ(watch_start(dir.path.c_str(), kPaths, 3), 1);
    }
    ~Watched() {
        watch_stop();
    }
    std::string at(const std::string &name) const {
        return dir.path + "/" + name;
    }
};

struct ChangeCase {
    const char *what;
    std::function<void(const Watched &)> change;
    unsigned told;
};

void PrintTo(const ChangeCase &c, std::ostream *os) {
    *os << c.what;
}

class WatchChanges : public ::testing::TestWithParam<ChangeCase> {};

// The events of a write are queued by the time the writer's call returns, so the watch can be
// read on a clock of the test's own.
TEST_P(WatchChanges, TellsTheChangedFilesOnceSettled) {
    Watched w;
    GetParam().change(w);
    EXPECT_EQ(watch_changes(1000), 0u) << "told before the quiet spell";
    EXPECT_EQ(watch_changes(1000 + WATCH_QUIET_MS - 1), 0u);
    EXPECT_EQ(watch_changes(1000 + WATCH_QUIET_MS), GetParam().told);
    EXPECT_EQ(watch_changes(5000), 0u) << "told twice";
}

const ChangeCase kChanges[] = {
    {"written in place", [](const Watched &w) { write_file(w.at("pictures/back.png"), "new"); },
     kBack},
    {"renamed onto",
     [](const Watched &w) {
         write_file(w.at("pictures/.back.png.tmp"), "new");
         ASSERT_EQ(
             rename(w.at("pictures/.back.png.tmp").c_str(), w.at("pictures/back.png").c_str()), 0);
     },
     kBack},
    {"the tune beside the pictures",
     [](const Watched &w) {
         write_file(w.at("yo.ogg"), "new");
         write_file(w.at("pictures/test.png"), "new");
     },
     kTune | kTest},
    {"the pictures folder replaced",
     [](const Watched &w) {
         mkdir(w.at("new").c_str(), 0755);
         write_file(w.at("new/back.png"), "new");
         write_file(w.at("new/test.png"), "new");
         ASSERT_EQ(rename(w.at("pictures").c_str(), w.at("old").c_str()), 0);
         ASSERT_EQ(rename(w.at("new").c_str(), w.at("pictures").c_str()), 0);
     },
     kBack | kTest},
    {"files not watched",
     [](const Watched &w) {
         write_file(w.at("pictures/other.png"), "new");
         write_file(w.at("back.png"), "new");
         write_file(w.at("yo.ogg.part"), "new");
     },
     0},
    {"opened for writing but not yet closed",
     [](const Watched &w) {
         FILE *f = fopen(w.at("yo.ogg").c_str(), "wb");
         fputs("half", f);
         fflush(f);
         // Left open (until the next run of the case): the writer is still at it.
         static FILE *kept;
         if (kept)
             fclose(kept);
         kept = f;
     },
     0},
    {"removed", [](const Watched &w) { unlink(w.at("pictures/back.png").c_str()); }, 0},
};

INSTANTIATE_TEST_SUITE_P(Watch, WatchChanges, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangeCase> &info) {
                             std::string name;
                             for (const char *p = info.param.what; *p; p++)
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

// A writer that keeps going holds the report back until it has stopped for the quiet spell, and
// then everything it wrote is told at once.
TEST(Watch, ABurstIsToldOnceAfterTheLastWrite) {
    Watched w;
    for (int i = 0; i < 5; i++) {
        write_file(w.at(i % 2 ? "pictures/back.png" : "pictures/test.png"), "new");
        EXPECT_EQ(watch_changes(1000 + i * 60), 0u) << i;
    }
    EXPECT_EQ(watch_changes(1240 + WATCH_QUIET_MS - 1), 0u);
    EXPECT_EQ(watch_changes(1240 + WATCH_QUIET_MS), kBack | kTest);
}

// A folder that is missing when the watch starts is taken up once it appears.
TEST(Watch, APicturesFolderMadeLaterIsWatched) {
    ScratchDir dir("watch");
    ASSERT_EQ(watch_start(dir.path.c_str(), kPaths, 3), 1);
    mkdir((dir.path + "/pictures").c_str(), 0755);
    EXPECT_EQ(watch_changes(1000), 0u);
    EXPECT_EQ(watch_changes(2000), 0u) << "an empty folder has nothing to load";
    write_file(dir.path + "/pictures/back.png", "new");
    EXPECT_EQ(watch_changes(3000), 0u);
    EXPECT_EQ(watch_changes(4000), kBack);
    watch_stop();
}

} // namespace
