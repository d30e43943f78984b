// SPDX-License-Identifier: MIT
// The command line: what each option sets, and one line plus the usage line for each mistake.
#include <gtest/gtest.h>

#include "options.h"
#include "proc.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// What one call of parse() yields: status is -1 when the arguments are accepted, 0 after --help or
// --version and 2 for a mistake, with the text the parser printed. The values it set are not in
// here but in the shared options, which the next parse() resets, so a test checks them before it
// parses again.
struct Parsed {
    int status;
    std::string out, err;
};

// What the last parse made of its arguments.
Options options;

// Runs the parser on a fresh set of defaults, with its standard output and error caught. The
// arguments live on after it, as argv does, since the options point into them.
Parsed parse(std::vector<std::string> given) {
    // Static, so that the strings outlast this call. The next call overwrites them, so a pointer
    // kept from an earlier parse must not be read after it.
    static std::vector<std::string> args;
    options = Options();
    args = given;
    // The program's name goes in before any pointer is taken: inserting at the front moves the
    // other strings, and pointers to their characters would then be stale.
    args.insert(args.begin(), "plovika");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    // The null entry ends the array as it does for main, but is not counted: one argument gives a
    // count of 2 and three entries.
    argv.push_back(nullptr);
    Parsed p;
    // The status comes out through the captured p, as output_of returns just the text. The array
    // of pointers dies with this function; only the strings it points to live on.
    Output o = output_of([&] { p.status = parse_options((int)args.size(), argv.data(), options); });
    p.out = o.out;
    p.err = o.err;
    return p;
}

const std::string usage = "Usage: plovika ";

TEST(Options, NoArgumentsKeepTheDefaultDemo) {
    // Even an empty list hands the parser the program's name, so its count is 1.
    Parsed p = parse({});
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(options.windowed, 0);
    EXPECT_EQ(options.mute, 0);
    EXPECT_EQ(options.unlimited, 0);
    EXPECT_EQ(options.keep_mode, 0);
    EXPECT_EQ(options.no_flash, 0);
    EXPECT_EQ(options.data_dir, nullptr);
    EXPECT_EQ(options.capture, nullptr);
    EXPECT_EQ(options.sound, nullptr);
    EXPECT_EQ(options.preview, 0);
}

// The device's argument keeps its own colons (ALSA's hw:CARD,DEV).
TEST(Options, SoundTakesADeviceOfTheListWithItsArgument) {
    for (const char *choice : {"oss", "oss:/dev/dsp1", "alsa:hw:0,0", "null", "wav:out.wav"}) {
        Parsed p = parse({"--sound", choice});
        ASSERT_EQ(p.status, -1) << choice << ": " << p.err;
        EXPECT_STREQ(options.sound, choice);
    }
}

TEST(Options, EachOptionSetsItsField) {
    // Values are given in both forms here, as a word of their own and behind an equals sign.
    // --capture has to be among them, since --fps is refused without it.
    Parsed p = parse({"--windowed", "--mute", "--unlimited", "--keep-mode", "--no-flash", "--data",
                      "/srv/d", "--capture=out.mp4", "--fps", "30", "--size", "1920x1080", "--from",
                      "2.5", "--to", "4"});
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(options.windowed, 1);
    EXPECT_EQ(options.mute, 1);
    EXPECT_EQ(options.unlimited, 1);
    EXPECT_EQ(options.keep_mode, 1);
    EXPECT_EQ(options.no_flash, 1);
    EXPECT_STREQ(options.data_dir, "/srv/d");
    EXPECT_STREQ(options.capture, "out.mp4");
    EXPECT_EQ(options.fps, 30);
    EXPECT_EQ(options.width, 1920);
    EXPECT_EQ(options.height, 1080);
    EXPECT_DOUBLE_EQ(options.from, 2.5);
    EXPECT_DOUBLE_EQ(options.to, 4);
}

// Playing takes a span too: --to is then an end of its own, with no default to come after
// --from, and --loop plays the span again and again.
TEST(Options, PlayingTakesASpanAndALoop) {
    ASSERT_EQ(parse({"--from", "40", "--to", "50.5", "--loop"}).status, -1);
    EXPECT_DOUBLE_EQ(options.from, 40);
    EXPECT_DOUBLE_EQ(options.to, 50.5);
    EXPECT_EQ(options.to_given, 1);
    EXPECT_EQ(options.loop, 1);
    // The same --from 100 is refused with --capture, whose end defaults to 70 and would come
    // before the start.
    ASSERT_EQ(parse({"--from", "100"}).status, -1);
    EXPECT_DOUBLE_EQ(options.from, 100);
    // Also shows that each parse starts from defaults: the --to and --loop of the parse before
    // have left no trace.
    EXPECT_EQ(options.to_given, 0);
    EXPECT_EQ(options.loop, 0);
}

TEST(Options, CaptureDefaults) {
    ASSERT_EQ(parse({"--capture", "frames"}).status, -1);
    EXPECT_EQ(options.fps, 60);
    EXPECT_EQ(options.width, 640);
    EXPECT_EQ(options.height, 480);
    EXPECT_DOUBLE_EQ(options.from, 0);
    EXPECT_DOUBLE_EQ(options.to, 70);
}

// The preview's window takes the capture's --size; nothing else of the capture.
TEST(Options, PreviewTakesAWindowSize) {
    ASSERT_EQ(parse({"--preview"}).status, -1);
    EXPECT_EQ(options.preview, 1);
    EXPECT_EQ(options.width, 640);
    EXPECT_EQ(options.height, 480);
    Parsed sized = parse({"--preview", "--size", "800x600"});
    ASSERT_EQ(sized.status, -1) << sized.err;
    EXPECT_EQ(options.width, 800);
    EXPECT_EQ(options.height, 600);
}

TEST(Options, HelpAndVersionExitZeroWithTheirText) {
    Parsed help = parse({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match at the very start alone, so this holds just when the text
    // begins with the usage line.
    EXPECT_EQ(help.out.rfind(usage, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("PHOTOSENSITIVITY WARNING"), std::string::npos);
    EXPECT_NE(help.out.find("--no-flash"), std::string::npos);
    EXPECT_EQ(help.err, "");
    Parsed version = parse({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("plovika ", 0), 0u);
    EXPECT_NE(version.out.find("\nCopyright (C) 2026 The PLOVIKA authors\n"), std::string::npos);
    EXPECT_EQ(version.out.back(), '\n');
}

// Where a value is at fault, names holds it with its quotes: '0' is then not found in a line that
// quotes '30'.
struct BadCase {
    std::vector<std::string> args;
    std::string names; // what the problem line must mention
};

// The arguments as a test's name: "--capture a --from -1" is CaptureAFromMinus1.
std::string case_name(const std::vector<std::string> &args) {
    std::string name;
    for (const std::string &arg : args) {
        bool word_start = true;
        for (size_t i = 0; i < arg.size(); i++) {
            char c = arg[i];
            // A dash before a digit is spelled out, as all other punctuation is dropped: without
            // this, -1 and 1 would give the same name, and GoogleTest needs the names of a suite
            // to differ.
            if (c == '-' && i + 1 < arg.size() && isdigit((unsigned char)arg[i + 1]))
                name += "Minus";
            // GoogleTest takes no punctuation in a name, so it only starts a new capital:
            // --no-flash becomes NoFlash. Lists that differ in punctuation alone, such as wav and
            // wav:, would clash.
            if (!isalnum((unsigned char)c)) {
                word_start = true;
                continue;
            }
            name += word_start ? (char)toupper((unsigned char)c) : c;
            word_start = false;
        }
    }
    return name;
}

// GoogleTest finds this by the type's namespace and shows the arguments when a case fails.
void PrintTo(const BadCase &c, std::ostream *os) {
    *os << case_name(c.args);
}

class BadOptions : public ::testing::TestWithParam<BadCase> {};

// One line naming the problem, then the usage line, status 2.
TEST_P(BadOptions, OneLineAndTheUsageLineAndStatusTwo) {
    Parsed p = parse(GetParam().args);
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.out, "");
    size_t nl = p.err.find('\n');
    // Must stop the test here: with no newline, nl + 1 wraps round to 0 and rest would be the
    // whole text again.
    ASSERT_NE(nl, std::string::npos) << p.err;
    std::string first = p.err.substr(0, nl), rest = p.err.substr(nl + 1);
    EXPECT_NE(first.find(GetParam().names), std::string::npos) << first;
    EXPECT_EQ(rest.rfind(usage, 0), 0u) << p.err;
    // One newline in the rest means that no further finished line follows the usage line.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << p.err;
}

// A new case needs arguments whose case_name is not taken yet. The first one with --fps runs as
// CaptureAFps0.
INSTANTIATE_TEST_SUITE_P(
    Options, BadOptions,
    ::testing::Values(
        BadCase{{"--frobnicate"}, "--frobnicate"}, BadCase{{"foo"}, "foo"}, BadCase{{"-x"}, "-x"},
        BadCase{{"--data"}, "--data"}, BadCase{{"--capture", "a", "--fps", "0"}, "'0'"},
        BadCase{{"--capture", "a", "--fps", "12x"}, "'12x'"},
        BadCase{{"--capture", "a", "--size", "640"}, "'640'"},
        BadCase{{"--capture", "a", "--size", "641x480"}, "'641x480'"},
        BadCase{{"--capture", "a", "--size", "0x0"}, "'0x0'"},
        BadCase{{"--capture", "a", "--from", "-1"}, "'-1'"},
        BadCase{{"--capture", "a", "--to", "nan"}, "'nan'"},
        BadCase{{"--capture", "a", "--from", "5", "--to", "4"}, "--to"},
        BadCase{{"--fps", "30"}, "--capture"}, BadCase{{"--windowed=yes"}, "--windowed"},
        BadCase{{"--sound", "pulse"}, "'pulse'"}, BadCase{{"--sound", "wav:"}, "'wav:'"},
        BadCase{{"--capture", "a", "--sound", "null"}, "--sound"},
        BadCase{{"--from", "5", "--to", "5"}, "--to"},
        BadCase{{"--capture", "a", "--from", "100"}, "--to"},
        BadCase{{"--capture", "a", "--loop"}, "--loop"},
        BadCase{{"--size", "800x600"}, "--preview"},
        BadCase{{"--preview", "--fps", "30"}, "--capture"},
        BadCase{{"--preview", "--capture", "a"}, "--preview"},
        BadCase{{"--preview", "--loop"}, "--preview"},
        BadCase{{"--preview", "--to", "9"}, "--preview"}),
    [](const ::testing::TestParamInfo<BadCase> &i) { return case_name(i.param.args); });

} // namespace
