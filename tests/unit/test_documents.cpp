// SPDX-License-Identifier: MIT
// The documents against the program: every option that --help lists is in the man page and the
// README and the other way round, the man page and the desktop entry pass their validators, the
// strobe's seconds and the sound devices are the program's own, and every relative link of the
// Markdown documents resolves.
#include <gtest/gtest.h>

#include "doc_links.h"
#include "main.h"
#include "options.h"
#include "proc.h"
#include "sound.h"
#include "status.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

namespace {

const std::string source = PLOVIKA_SOURCE_DIR;

// The long options named in `text`, where a dash is written as `dash` (a man page writes "\-").
std::set<std::string> options_in(const std::string &text, const std::string &dash) {
    std::set<std::string> found;
    const std::string two = dash + dash;
    for (size_t at = text.find(two); at != std::string::npos; at = text.find(two, at + 1)) {
        // A name: lower-case words joined by single dashes.
        std::string name;
        size_t i = at + two.size();
        while (i < text.size()) {
            if (islower((unsigned char)text[i])) {
                name += text[i++];
            } else if (!name.empty() && name.back() != '-' &&
                       text.compare(i, dash.size(), dash) == 0 && i + dash.size() < text.size() &&
                       islower((unsigned char)text[i + dash.size()])) {
                name += '-';
                i += dash.size();
            } else {
                break;
            }
        }
        if (!name.empty())
            found.insert(name);
    }
    return found;
}

std::string help_text() {
    Options options;
    char name[] = "plovika", help[] = "--help";
    char *argv[] = {name, help, nullptr};
    return output_of([&] { EXPECT_EQ(parse_options(2, argv, options), 0); }).out;
}

TEST(Documents, EveryOptionOfTheHelpIsInTheManPageAndTheReadme) {
    std::set<std::string> help = options_in(help_text(), "-");
    ASSERT_GE(help.size(), 10u);
    std::string man = read_file(source + "/docs/plovika.6");
    std::string readme = read_file(source + "/README.md");
    std::set<std::string> in_man = options_in(man, "\\-");
    std::set<std::string> in_readme = options_in(readme, "-");
    for (const std::string &o : help) {
        EXPECT_TRUE(in_man.count(o)) << "--" << o << " is not in docs/plovika.6";
        EXPECT_TRUE(in_readme.count(o)) << "--" << o << " is not in README.md";
    }
    // The usage line and the man page's SYNOPSIS show every option.
    std::string help_all = help_text();
    std::set<std::string> usage = options_in(help_all.substr(0, help_all.find('\n')), "-");
    size_t synopsis = man.find("\n.SH SYNOPSIS\n");
    ASSERT_NE(synopsis, std::string::npos);
    std::set<std::string> in_synopsis =
        options_in(man.substr(synopsis, man.find("\n.SH ", synopsis + 1) - synopsis), "\\-");
    for (const std::string &o : help) {
        EXPECT_TRUE(in_synopsis.count(o)) << "--" << o << " is not in the man page's SYNOPSIS";
        if (o != "help" && o != "version") {
            EXPECT_TRUE(usage.count(o)) << "--" << o << " is not in the usage line";
        }
    }
    // The man page's OPTIONS section lists no option that the program does not know.
    size_t from = man.find("\n.SH OPTIONS\n"), to = man.find("\n.SH ", from + 1);
    ASSERT_NE(from, std::string::npos);
    for (const std::string &o : options_in(man.substr(from, to - from), "\\-"))
        EXPECT_TRUE(help.count(o)) << "docs/plovika.6 lists --" << o << ", which --help does not";
}

bool have(const char *program) {
    return run({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

TEST(Documents, ManPageAndDesktopEntryPassTheirValidators) {
    struct Case {
        const char *program;
        std::vector<std::string> argv;
    } cases[] = {
        {"mandoc", {"mandoc", "-Tlint", source + "/docs/plovika.6"}},
        {"desktop-file-validate", {"desktop-file-validate", source + "/data/plovika.desktop"}},
    };
    int ran = 0;
    for (const Case &c : cases) {
        if (!have(c.program))
            continue;
        RunResult r = run(c.argv);
        EXPECT_TRUE(exited_with(r.status, 0)) << c.program << ": " << r.out << r.err;
        EXPECT_EQ(r.out + r.err, "") << c.program;
        ran++;
    }
    if (ran < 2)
        GTEST_SKIP() << "mandoc or desktop-file-validate is not installed (scripts/setup.sh test)";
}

// ---- The documents against the program's tables ----------------------------------------------

// A phrase that a document must hold, with the strobe's first and last second put in for the
// two %g. Runs of white space in the phrase and the document count as one space, so that a phrase
// may be broken across lines.
struct StrobePhrase {
    const char *name;
    const char *document; // a path in the source tree, or "--help"
    const char *phrase;
};

void PrintTo(const StrobePhrase &c, std::ostream *os) {
    *os << c.document << ": " << c.phrase;
}

// `text` with every run of white space made one space.
std::string one_spaced(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (!isspace((unsigned char)c))
            out += c;
        else if (out.empty() || out.back() != ' ')
            out += ' ';
    }
    return out;
}

std::string document_text(const std::string &document) {
    return one_spaced(document == "--help" ? help_text() : read_file(source + "/" + document));
}

// The strobe's span as the timeline has it, in ms; fails when no row draws the flashing grid.
void strobe_ms(int *after, int *until) {
    strobe_span(after, until);
    EXPECT_LT(*after, *until) << "no row of the timeline draws the flashing grid";
}

// The phrase with the strobe's seconds put in.
std::string strobe_phrase(const StrobePhrase &c) {
    int after = 0, until = 0;
    strobe_ms(&after, &until);
    char want[256];
    snprintf(want, sizeof want, c.phrase, after / 1000.0, until / 1000.0);
    return one_spaced(want);
}

class StrobeTimes : public ::testing::TestWithParam<StrobePhrase> {};

// The photosensitivity warnings, and every other place that names the strobe's seconds, name
// them as the timeline has them, so that a moved cut cannot leave a document that names the
// wrong seconds.
TEST_P(StrobeTimes, AreTheTimelines) {
    const StrobePhrase &c = GetParam();
    std::string want = strobe_phrase(c);
    std::string text = document_text(c.document);
    ASSERT_FALSE(text.empty()) << c.document;
    EXPECT_NE(text.find(want), std::string::npos)
        << c.document << " does not say \"" << want << "\"";
}

const StrobePhrase strobe_phrases[] = {
    {"HelpWarning", "--help", "from %g to %g seconds the whole screen flashes"},
    {"HelpNoFlash", "--help", "limit the %g-%g s strobe"},
    {"ReadmeWarning", "README.md", "From %g to %g seconds the whole screen flashes"},
    {"ReadmeGallery", "README.md", "**%g–%g s: the flashing grid**"},
    {"ReadmeStrobeOnce", "README.md", "--from %g --to %g # the strobe once"},
    {"ReadmeStrobeLoop", "README.md", "--from %g --to %g --loop # the strobe again"},
    {"DesignTimeModel", "docs/design.md", "the strobing grid of %g–%g s jumps"},
    {"ReadmeCapture", "README.md", "--capture frames --from %g --to %g # PNG frames of the strobe"},
    {"PicturesTable", "docs/pictures-and-music.md", "a rippling, strobing grid (%g–%g s)"},
    {"ReliabilityLetterbox", "docs/reliability.md", "through the flashing of %g–%g s"},
    {"ManWarning", "docs/plovika.6", "From %g to %g seconds the whole screen flashes"},
    {"ManNoFlash", "docs/plovika.6", "strobe of %g\\(en%g s"},
    {"ManStrobeLoop", "docs/plovika.6", "\\-\\-from %g \\-\\-to %g \\-\\-loop"},
    {"DesktopComment", "data/plovika.desktop", "flashing lights from %g to %g s"},
};

INSTANTIATE_TEST_SUITE_P(Documents, StrobeTimes, ::testing::ValuesIn(strobe_phrases),
                         [](const ::testing::TestParamInfo<StrobePhrase> &info) {
                             return info.param.name;
                         });

// Every place in the documents (those above, the README and every docs/*.md) that names the
// strobe's two seconds as a span ("28–32 s", "from 28 to 32", "--from 28 --to 32", the man
// page's "28\(en32") is one of the phrases above, so that a new mention cannot go unchecked and
// then stay behind when the cut moves.
TEST(Documents, TheStrobesSpanIsNamedOnlyInCheckedPhrases) {
    int after = 0, until = 0;
    strobe_ms(&after, &until);
    std::vector<std::string> markdown = markdown_documents(source);
    std::set<std::string> documents(markdown.begin(), markdown.end());
    for (const StrobePhrase &c : strobe_phrases)
        documents.insert(c.document);
    const std::string number = "(\\d+(?:\\.\\d+)?)(?![\\d])";
    const std::regex span("(?:^|[^\\d.])" + number + "(?:–|-|\\\\\\(en| to )" + number +
                          "|(?:--|\\\\-\\\\-)from " + number + " (?:--|\\\\-\\\\-)to " + number);
    for (const std::string &document : documents) {
        std::string text = document_text(document);
        // The checked phrases, each put out of the way.
        for (const StrobePhrase &c : strobe_phrases) {
            if (document != c.document)
                continue;
            std::string want = strobe_phrase(c);
            for (size_t at = text.find(want); at != std::string::npos; at = text.find(want, at))
                text.replace(at, want.size(), "[checked]");
        }
        for (auto m = std::sregex_iterator(text.begin(), text.end(), span);
             m != std::sregex_iterator(); ++m) {
            bool spaced = (*m)[1].matched;
            double from = std::stod((*m)[spaced ? 1 : 3].str());
            double to = std::stod((*m)[spaced ? 2 : 4].str());
            if (std::llround(from * 1000) == after && std::llround(to * 1000) == until)
                ADD_FAILURE() << document << " names the strobe's span in \""
                              << text.substr(m->position() > 40 ? m->position() - 40 : 0,
                                             m->length() + 80)
                              << "\", which no phrase of StrobeTimes checks: add one, or say it "
                                 "without the seconds";
        }
    }
}

// The names of the sound backends, in the list's order.
std::vector<std::string> backend_names() {
    std::vector<std::string> names;
    for (size_t i = 0; sound_backend(i); i++)
        names.push_back(sound_backend(i)->name);
    return names;
}

// The devices that a text lists as "oss[:PATH], alsa[:PCM], null, wav:PATH or raw:PATH": the
// names with an argument, and the bare ones between commas or before an "or".
std::set<std::string> listed_devices(const std::string &text) {
    std::set<std::string> found;
    std::regex form("([a-z]+)(\\[:[A-Z]+\\]|:[A-Z]+)|, ([a-z]+)(?=,| or )");
    for (auto m = std::sregex_iterator(text.begin(), text.end(), form); m != std::sregex_iterator();
         ++m)
        found.insert((*m)[1].matched ? (*m)[1].str() : (*m)[3].str());
    return found;
}

// The part of `text` from `from` up to `to` (or its end).
std::string between(const std::string &text, const std::string &from, const std::string &to) {
    size_t at = text.find(from);
    if (at == std::string::npos)
        return "";
    size_t end = text.find(to, at + from.size());
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Every place that lists the sound devices lists the backends of src/sound.cpp, no more and no
// fewer: --help, the line for an unknown device, the man page and the README's table.
TEST(Documents, SoundDevicesAreTheBackendList) {
    std::vector<std::string> list = backend_names();
    ASSERT_GE(list.size(), 2u);
    std::set<std::string> want(list.begin(), list.end());

    std::string help = between(help_text(), "\n  --sound NAME", "\n  --");
    EXPECT_EQ(listed_devices(help), want) << "--help:\n" << help;

    Options options;
    char name[] = "plovika", sound[] = "--sound", device[] = "nosuch";
    char *argv[] = {name, sound, device, nullptr};
    std::string error = output_of([&] { parse_options(3, argv, options); }).err;
    EXPECT_EQ(listed_devices(error), want) << "the line for an unknown device: " << error;

    // The man page names each device in bold at the start of a line: ".B null", ".BI wav: PATH".
    std::string man = between(read_file(source + "/docs/plovika.6"), ".BI \\-\\-sound", "\n.TP");
    std::set<std::string> in_man;
    std::regex bold("\n\\.BI? ([a-z]+)(:? [A-Z]+)?(?=\n)");
    for (auto m = std::sregex_iterator(man.begin(), man.end(), bold); m != std::sregex_iterator();
         ++m)
        in_man.insert((*m)[1].str());
    EXPECT_EQ(in_man, want) << "docs/plovika.6:\n" << man;

    // The README's table under "## Sound", one row a device: "| `oss[:PATH]` | ...".
    std::string readme = between(read_file(source + "/README.md"), "\n## Sound\n", "\n## ");
    std::set<std::string> in_readme;
    std::regex row("\n\\| `([a-z]+)[^`]*` \\|");
    for (auto m = std::sregex_iterator(readme.begin(), readme.end(), row);
         m != std::sregex_iterator(); ++m)
        in_readme.insert((*m)[1].str());
    EXPECT_EQ(in_readme, want) << "README.md, ## Sound";
}

// The README and the documents under docs/ link each other by relative paths and headings; a
// section moved or renamed must take its links along.
TEST(Documents, EveryRelativeLinkResolves) {
    std::vector<std::string> documents = markdown_documents(source);
    ASSERT_GE(documents.size(), 2u) << "no docs/*.md beside README.md";
    for (const std::string &document : documents)
        for (const std::string &broken : broken_links(source, document))
            ADD_FAILURE() << broken;
}

} // namespace
