// SPDX-License-Identifier: MIT
#include "strace.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

// A leading number and the spaces after it; false (and nothing taken) when there is none.
static bool take_number(const std::string &line, size_t *at, double *value) {
    // Scans with a copy of the position, so `*at` and `*value` are untouched on failure.
    size_t i = *at;
    while (i < line.size() && (isdigit((unsigned char)line[i]) || line[i] == '.'))
        i++;
    // The number must be followed by a space: "12abc", or digits that end the line, stay part of
    // the call.
    if (i == *at || i >= line.size() || line[i] != ' ')
        return false;
    *value = atof(line.c_str() + *at);
    while (i < line.size() && line[i] == ' ')
        i++;
    *at = i;
    return true;
}

// Each line becomes a new entry, completes an earlier one or, with no call text, is skipped.
// Without process ids every line counts as pid 0.
std::vector<TracedCall> traced_calls(const std::string &log) {
    std::vector<TracedCall> calls;
    std::map<int, size_t> unfinished; // pid: its call's entry in `calls`
    std::istringstream in(log);
    std::string line;
    const std::string cut = " <unfinished ...>";
    while (std::getline(in, line)) {
        TracedCall c;
        size_t at = 0;
        double first, second;
        if (take_number(line, &at, &first)) {
            // "PID TIME call", "PID call" or "TIME call": a time has a point, a pid none.
            bool first_is_time = line.substr(0, at).find('.') != std::string::npos;
            if (first_is_time) {
                c.t = first;
            } else {
                c.pid = int(first);
                if (take_number(line, &at, &second))
                    c.t = second;
            }
        }
        c.call = line.substr(at);
        if (c.call.empty())
            continue;
        auto open = unfinished.find(c.pid);
        // A resumed line whose start is not in the log fails this test and is kept as an entry of
        // its own.
        if (open != unfinished.end() && c.call.rfind("<... ", 0) == 0) {
            size_t resumed = c.call.find(" resumed>");
            // "write(5, 1" and "<... write resumed>) = 1" give "write(5, 1) = 1".
            if (resumed != std::string::npos)
                calls[open->second].call += c.call.substr(resumed + strlen(" resumed>"));
            unfinished.erase(open);
            continue;
        }
        if (c.call.size() >= cut.size() &&
            c.call.compare(c.call.size() - cut.size(), cut.size(), cut) == 0) {
            c.call.erase(c.call.size() - cut.size());
            // An index, since push_back may move the entries. A call that never resumes stays in
            // the list without its result.
            unfinished[c.pid] = calls.size();
        }
        calls.push_back(c);
    }
    return calls;
}

std::string asan_options_under_tracer() {
    const char *asan = getenv("ASAN_OPTIONS");
    // Put last because a later setting overrides an earlier one: "a=1" becomes
    // "a=1:detect_leaks=0", while unset or empty gives "detect_leaks=0" with no stray colon.
    return std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
}
