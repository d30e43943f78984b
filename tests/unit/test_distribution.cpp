// SPDX-License-Identifier: MIT
// What distributions and software centres read beside the program, against the program: the
// AppStream releases against NEWS, --version and debian/changelog, its screenshots against the
// gallery, the bug tracker that --help names, and the bash completion against --help.
#include <gtest/gtest.h>

#include "options.h"
#include "proc.h"
#include "status.h"

#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Must stay above the two paths: strings at namespace scope are initialised in their order within
// the file, and both are built from this one.
const std::string source = PLOVIKA_SOURCE_DIR;
const std::string metainfo_path = source + "/data/org.plovika.plovika.metainfo.xml";
const std::string completion_path = source + "/data/plovika.bash-completion";

// What parse_options prints for one option, called inside this process instead of starting the
// program. The name and the option are held in writable storage because argv is an array of char
// pointers, and the null after them ends it as in main. A result other than 0 fails the test, but
// the output is still returned.
std::string program_output(const char *option) {
    Options options;
    char name[] = "plovika";
    std::string arg = option;
    char *argv[] = {name, arg.data(), nullptr};
    return output_of([&] { EXPECT_EQ(parse_options(2, argv, options), 0); }).out;
}

// Every match of `pattern` in `text`, as the list of its groups.
std::vector<std::vector<std::string>> matches(const std::string &text, const std::string &pattern) {
    std::vector<std::vector<std::string>> found;
    // The iterator keeps a pointer to the regex, so it needs a named object that outlives the
    // loop.
    std::regex re(pattern);
    for (auto m = std::sregex_iterator(text.begin(), text.end(), re); m != std::sregex_iterator();
         ++m) {
        std::vector<std::string> groups;
        // Group 0 is the whole match, so counting starts at 1: a pattern with two groups gives
        // lists of two strings.
        for (size_t i = 1; i < m->size(); i++)
            groups.push_back((*m)[i]);
        found.push_back(groups);
    }
    return found;
}

TEST(Distribution, ReleasesAreThoseOfNewsTheNewestTheProgramsVersion) {
    // NEWS: "Version 1.0.0 (2026-12-18)", newest first, as the metainfo lists them.
    auto news =
        matches(read_file(source + "/NEWS"), R"((?:^|\n)Version (\S+) \((\d{4}-\d\d-\d\d)\))");
    auto releases =
        matches(read_file(metainfo_path), R"re(<release version="([^"]+)" date="([^"]+)")re");
    // Two empty lists would compare equal below, and news[0] needs an entry.
    ASSERT_FALSE(news.empty()) << "NEWS names no version";
    // Compares pairs of version and date in file order, so a missing, extra or swapped release
    // fails as much as a wrong date.
    EXPECT_EQ(releases, news) << "the metainfo's releases are not NEWS's versions and dates";

    auto version = matches(program_output("--version"), R"(^plovika (\S+)\n)");
    ASSERT_EQ(version.size(), 1u);
    EXPECT_EQ(news[0][0], version[0][0]) << "NEWS's newest version is not the program's";
    // A native package: the Debian version is the program's.
    auto changelog = matches(read_file(source + "/debian/changelog"), R"(^plovika \(([^)]+)\))");
    // The changelog pattern has no newline alternative before its name, so it finds only the entry
    // that opens the file, which is the newest.
    ASSERT_EQ(changelog.size(), 1u);
    EXPECT_EQ(changelog[0][0], version[0][0]) << "debian/changelog's newest version";
}

// A PNG's width and height, from its header; 0 by 0 for anything else.
std::pair<int, int> png_size(const std::string &bytes) {
    // The header needs 24 bytes: 8 of signature, 4 of chunk length, 4 of chunk type, then width at
    // 16 and height at 20, 4 bytes each.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return {0, 0};
    // Big-endian bytes to a number: 00 00 07 80 gives 7 * 256 + 128 = 1920. Without the casts to
    // unsigned char, a byte such as 80 could be sign-extended and spoil the higher bits.
    auto be32 = [&](size_t at) {
        return (int)((unsigned char)bytes[at] << 24 | (unsigned char)bytes[at + 1] << 16 |
                     (unsigned char)bytes[at + 2] << 8 | (unsigned char)bytes[at + 3]);
    };
    return {be32(16), be32(20)};
}

TEST(Distribution, ScreenshotsAreGalleryFramesOfTheirStatedSize) {
    auto images =
        matches(read_file(metainfo_path),
                R"re(<image type="source" width="(\d+)" height="(\d+)">([^<]+)</image>)re");
    // With no match the loop would check nothing and the test would pass.
    ASSERT_FALSE(images.empty());
    const std::string gallery = "/docs/gallery/";
    for (const auto &image : images) {
        const std::string &url = image[2];
        size_t at = url.rfind(gallery);
        ASSERT_NE(at, std::string::npos) << url << " is not a frame of docs/gallery";
        // The cut starts at the slash before docs, so whatever precedes it in the URL is dropped
        // and the rest is a path under the source tree.
        std::string file = source + url.substr(at);
        auto [w, h] = png_size(read_file(file));
        EXPECT_EQ(w, std::stoi(image[0])) << file;
        EXPECT_EQ(h, std::stoi(image[1])) << file;
    }
}

TEST(Distribution, HelpEndsWithTheBugTrackerThatThePackageNames) {
    std::string help = program_output("--help");
    // The closing $ ties the match to the end of the output, so text printed after the tracker's
    // line fails the size check.
    auto line = matches(help, R"(\nReport bugs at <([^>]+)>\.\n$)");
    ASSERT_EQ(line.size(), 1u) << "--help does not end with where to report bugs:\n" << help;
    const std::string &tracker = line[0][0];
    auto in_metainfo = matches(read_file(metainfo_path), R"(<url type="bugtracker">([^<]+)</url>)");
    ASSERT_EQ(in_metainfo.size(), 1u);
    EXPECT_EQ(in_metainfo[0][0], tracker) << "the metainfo's bug tracker";
    auto in_upstream =
        matches(read_file(source + "/debian/upstream/metadata"), R"((?:^|\n)Bug-Database: (\S+))");
    ASSERT_EQ(in_upstream.size(), 1u);
    EXPECT_EQ(in_upstream[0][0], tracker) << "debian/upstream/metadata's Bug-Database";
}

// What the completion offers for the command line `words`, the last one being completed, in a
// bash started in `dir`; with compopt, which only a real completion may call, as a no-op.
std::set<std::string> completed(const std::vector<std::string> &words, const std::string &dir) {
    // The word after the script becomes $0 and completion_path $1; the shift drops the path,
    // leaving `words` as COMP_WORDS. For plovika --no, COMP_CWORD is 2 - 1 = 1, the index of the
    // last word. The && chain prints the offers only if sourcing the file and _plovika both
    // succeed.
    ProcSpec p;
    p.argv = {"bash",
              "--norc",
              "--noprofile",
              "-c",
              "source \"$1\" && shift && compopt() { :; } && COMP_WORDS=(\"$@\") && "
              "COMP_CWORD=$(($# - 1)) && _plovika && printf '%s\\n' \"${COMPREPLY[@]}\"",
              "bash",
              completion_path};
    p.argv.insert(p.argv.end(), words.begin(), words.end());
    // File names are completed relative to this folder, so its contents decide what can be
    // offered.
    p.dir = dir;
    RunResult r = run(p);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(r.err, "");
    std::set<std::string> offered;
    // With an empty COMPREPLY, printf still prints one blank line; the pattern wants at least one
    // character before the newline, so that gives an empty set. A name with spaces stays one
    // entry.
    for (const auto &m : matches(r.out, R"(([^\n]+)\n)"))
        offered.insert(m[0]);
    return offered;
}

TEST(BashCompletion, OffersEveryOptionOfTheHelpAndNoOther) {
    std::set<std::string> help;
    // Takes options that open a line after exactly two spaces, and stops at the first character
    // that is not a small letter or hyphen, so a value's placeholder is left out.
    for (const auto &m : matches(program_output("--help"), R"(\n  (--[a-z-]+))"))
        help.insert(m[0]);
    // Guards against a changed help layout that the pattern no longer reads, which would leave
    // little or nothing to compare.
    ASSERT_GE(help.size(), 10u);
    ScratchDir dir("completion");
    EXPECT_EQ(completed({"plovika", "--"}, dir.path), help);
    EXPECT_EQ(completed({"plovika", ""}, dir.path), help);

    // The cases call _plovika directly; this checks that sourcing the file also binds it to the
    // command's name.
    RunResult r = run({"bash", "--norc", "--noprofile", "-c",
                       "source \"$1\" && complete -p plovika", "bash", completion_path});
    EXPECT_EQ(r.out, "complete -F _plovika plovika\n") << r.err;
}

struct CompletionCase {
    const char *name;
    // Split as bash splits a line, with : and = as words of their own: --sound wav:tu is --sound,
    // wav, : and tu. The last word is the one being completed, so the offer is tune.wav without
    // the wav: before it.
    std::vector<std::string> words;
    std::set<std::string> offered;
};

// ctest shows a case by its command line.
void PrintTo(const CompletionCase &c, std::ostream *os) {
    // Comparing addresses finds the last element even when an earlier word has the same text, so
    // no space trails. An empty word shows as '' to stay visible.
    for (const std::string &w : c.words)
        *os << (w.empty() ? "''" : w) << (&w == &c.words.back() ? "" : " ");
}

class BashCompletionOf : public testing::TestWithParam<CompletionCase> {};

// Each case runs in a folder that holds two files, tune.wav and "my take.mkv", and a folder, out.
TEST_P(BashCompletionOf, OffersTheValuesThatFit) {
    // The mix matters: --data must offer out and leave the two files aside, while --capture must
    // offer all three, the name with a space in one piece.
    ScratchDir dir("completion");
    ASSERT_TRUE(write_file(dir.path + "/tune.wav", "RIFF"));
    ASSERT_TRUE(write_file(dir.path + "/my take.mkv", ""));
    ASSERT_EQ(mkdir((dir.path + "/out").c_str(), 0700), 0);
    EXPECT_EQ(completed(GetParam().words, dir.path), GetParam().offered);
}

const CompletionCase completion_cases[] = {
    {"OptionPrefix", {"plovika", "--no"}, {"--no-flash"}},
    {"OptionAfterAValue", {"plovika", "--quality", "master", "--w"}, {"--windowed"}},
    {"QualityNames", {"plovika", "--capture", "a.mkv", "--quality", ""}, {"master", "standard"}},
    {"QualityPrefix", {"plovika", "--quality", "m"}, {"master"}},
    {"SoundNames",
     {"plovika", "--sound", ""},
     {"alsa", "alsa:", "null", "oss", "oss:", "raw:", "wav:"}},
    {"SoundWavAtItsColon", {"plovika", "--sound", "wav", ":"}, {"my take.mkv", "out", "tune.wav"}},
    {"SoundWavPath", {"plovika", "--sound", "wav", ":", "tu"}, {"tune.wav"}},
    {"SoundRawPath", {"plovika", "--sound", "raw", ":", "o"}, {"out"}},
    {"SoundAlsaPcmIsNoFile", {"plovika", "--sound", "alsa", ":", ""}, {}},
    {"SoundWavPathAfterEquals", {"plovika", "--sound", "=", "wav", ":", "tu"}, {"tune.wav"}},
    {"QualityAtItsEquals", {"plovika", "--quality", "="}, {"master", "standard"}},
    {"QualityAfterItsEquals", {"plovika", "--quality", "=", "s"}, {"standard"}},
    {"OptionAfterAnEqualsValue", {"plovika", "--quality", "=", "master", "--m"}, {"--mute"}},
    {"DataTakesAFolder", {"plovika", "--data", ""}, {"out"}},
    {"CaptureTakesAnyName", {"plovika", "--capture", ""}, {"my take.mkv", "out", "tune.wav"}},
    {"CaptureNameWithASpace", {"plovika", "--capture", "my"}, {"my take.mkv"}},
    {"SizeCommonSizes", {"plovika", "--size", "1"}, {"1280x720", "1920x1080"}},
    {"FpsIsANumber", {"plovika", "--fps", ""}, {}},
    {"FromIsANumber", {"plovika", "--from", ""}, {}},
};

INSTANTIATE_TEST_SUITE_P(Words, BashCompletionOf, testing::ValuesIn(completion_cases),
                         [](const testing::TestParamInfo<CompletionCase> &info) {
                             // GoogleTest wants these names unique and without spaces or
                             // punctuation, so the command line itself could not serve.
                             return std::string(info.param.name);
                         });

} // namespace
