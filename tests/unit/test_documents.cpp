// SPDX-License-Identifier: MIT
// The documents against the program: every option that --help lists is in the man page and the
// README and the other way round, and the man page and the desktop entry pass their validators.
#include <gtest/gtest.h>

#include "options.h"
#include "proc.h"
#include "status.h"

#include <cctype>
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

} // namespace
