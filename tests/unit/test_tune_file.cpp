// SPDX-License-Identifier: MIT
// The tune's length as the preview and a loop of the whole tune learn it: through the player's
// own reader, so that what the player refuses costs no more here, and never waiting in an open.
#include <gtest/gtest.h>

#include "proc.h"
#include "tune.h"
#include "tune_file.h"

#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

enum class Kind { Tune, Missing, Fifo, Directory, Text, ZerosAfter, FakePagesAfter };

struct LengthCase {
    const char *name;
    Kind kind;
    long long length_ms; // -1: none
    const char *why;     // the cause given, "" for one from the system
};

void PrintTo(const LengthCase &c, std::ostream *os) {
    *os << c.name;
}

class TuneLength : public testing::TestWithParam<LengthCase> {};

// A tune of 33075 frames at 44.1 kHz lasts 750 ms.
TEST_P(TuneLength, IsTheTunesOrNoneWithTheCauseAtOnce) {
    const LengthCase &c = GetParam();
    ScratchDir dir("tunelength");
    std::string tune = make_tune(dir.path, "tune", 2, 33075);
    ASSERT_FALSE(tune.empty());
    std::string path = dir.path + "/yo.ogg";
    switch (c.kind) {
    case Kind::Tune:
        path = tune;
        break;
    case Kind::Missing:
        break;
    case Kind::Fifo:
        // Nobody ever writes it: an open that waited would wait for good.
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case Kind::Directory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
    case Kind::Text:
        write_file(path, "not a tune at all\n");
        break;
    case Kind::ZerosAfter:
        // Sparse: four gigabytes that take no room on the disk.
        write_file(path, read_file(tune));
        ASSERT_EQ(truncate(path.c_str(), (off_t)(4LL << 30)), 0);
        break;
    case Kind::FakePagesAfter: {
        std::string page = "OggS" + std::string(4092, '\x5a'), junk;
        while (junk.size() < (20u << 20))
            junk += page;
        write_file(path, read_file(tune) + junk);
        break;
    }
    }
    const char *why = "unset";
    auto t0 = Clock::now();
    long long ms = tune_length_ms(path.c_str(), -1, &why);
    double took = ms_since(t0);
    EXPECT_EQ(ms, c.length_ms);
    if (c.length_ms >= 0)
        EXPECT_EQ(why, nullptr);
    else if (*c.why)
        EXPECT_STREQ(why, c.why);
    else
        EXPECT_STREQ(why, "No such file or directory");
    // The refusals read 16 MB or a few times the file; the bound is for a loaded machine.
    EXPECT_LT(took, 5000 * time_scale()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Files, TuneLength,
    testing::Values(LengthCase{"ATune", Kind::Tune, 750, ""},
                    LengthCase{"AMissingFile", Kind::Missing, -1, ""},
                    LengthCase{"AFifoNobodyWrites", Kind::Fifo, -1, "not a regular file"},
                    LengthCase{"ADirectory", Kind::Directory, -1, "not a regular file"},
                    LengthCase{"AFileOfText", Kind::Text, -1, "not a tune it can play"},
                    LengthCase{"ATuneAndFourGigabytesOfZeros", Kind::ZerosAfter, -1,
                               "16 MB without an Ogg page"},
                    LengthCase{"ATuneAndTwentyMegabytesOfFakePages", Kind::FakePagesAfter, -1,
                               "its last page cannot be found"}),
    [](const testing::TestParamInfo<LengthCase> &i) { return std::string(i.param.name); });

// A stop already asked for ends the reading within its first megabyte: the sparse zeros would
// otherwise take 16 MB of reading to be refused.
TEST(TuneLength, StopsWhenItsStopIsReadable) {
    ScratchDir dir("tunelength");
    std::string tune = make_tune(dir.path, "tune", 2, 33075);
    ASSERT_FALSE(tune.empty());
    std::string path = dir.path + "/yo.ogg";
    write_file(path, read_file(tune));
    ASSERT_EQ(truncate(path.c_str(), (off_t)(4LL << 30)), 0);
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(write(stop[1], "s", 1), 1);
    EXPECT_EQ(tune_length_ms(path.c_str(), stop[0], nullptr), TUNE_LENGTH_STOPPED);
    // Without the stop the same file is read to its refusal.
    EXPECT_EQ(tune_length_ms(path.c_str(), -1, nullptr), -1);
    close(stop[0]);
    close(stop[1]);
}

} // namespace
