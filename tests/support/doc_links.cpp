// SPDX-License-Identifier: MIT
// Reads Markdown as GitHub renders it, as far as links and headings go.
#include "doc_links.h"

#include "proc.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>

// The *.md files of `root`/`folder`, sorted, as paths from `root`.
static std::vector<std::string> markdown_in(const std::string &root, const std::string &folder) {
    std::vector<std::string> found;
    // A folder that cannot be opened gives an empty list, not an error.
    if (DIR *dir = opendir((root + "/" + folder).c_str())) {
        while (dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            // The length test comes first because size() - 3 would wrap around for a shorter name.
            // README.md is skipped since markdown_documents puts it in front itself.
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0 &&
                name != "README.md")
                found.push_back(folder.empty() ? name : folder + "/" + name);
        }
        closedir(dir);
    }
    // readdir returns entries in no particular order.
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> markdown_documents(const std::string &root) {
    std::vector<std::string> found = markdown_in(root, "");
    std::vector<std::string> docs = markdown_in(root, "docs");
    // Added without checking that it exists: broken_links then reports a missing one.
    found.insert(found.begin(), "README.md");
    found.insert(found.end(), docs.begin(), docs.end());
    return found;
}

// The lines of `text` outside fenced code blocks, with inline code spans taken out.
static std::vector<std::string> prose_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 3, "```") == 0) {
            fenced = !fenced;
            continue;
        }
        if (fenced)
            continue;
        std::string prose;
        // Reset for each line, so an unpaired backtick hides text only up to the end of its own
        // line. "see `[a](b)` or [c](d.md)" leaves "see  or [c](d.md)".
        bool code = false;
        for (char c : line) {
            if (c == '`')
                code = !code;
            else if (!code)
                prose += c;
        }
        lines.push_back(prose);
    }
    return lines;
}

// The anchors GitHub gives the headings of `text`: lower case, punctuation dropped, spaces made
// dashes, and "-1", "-2" after a repeated one. Bytes of other scripts are kept as they are.
static std::vector<std::string> anchors_of(const std::string &text) {
    std::vector<std::string> anchors;
    std::map<std::string, int> seen;
    std::istringstream in(text);
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        // No jump to the next line is needed here: a closing fence goes on to the test below,
        // which drops it because it starts with a backtick.
        if (line.compare(0, 3, "```") == 0)
            fenced = !fenced;
        if (fenced || line.empty() || line[0] != '#')
            continue;
        size_t at = line.find_first_not_of('#');
        // `at` is also the number of '#' signs: a heading has one to six of them and then a space,
        // so "#tag" and a line of nothing but '#' are passed over.
        if (at == std::string::npos || at > 6 || line[at] != ' ')
            continue;
        std::string anchor;
        // "Keys & mouse" becomes "keys--mouse": the '&' goes, but the spaces on both sides of it
        // each leave a dash.
        for (char c : line.substr(at + 1)) {
            unsigned char u = (unsigned char)c;
            if (isalnum(u) || c == '-' || c == '_' || u >= 0x80)
                anchor += (char)tolower(u);
            else if (c == ' ')
                anchor += '-';
        }
        // The count before this heading: 0 for the first, which stays plain, then 1 for the
        // second, which gets "-1".
        int n = seen[anchor]++;
        anchors.push_back(n ? anchor + "-" + std::to_string(n) : anchor);
    }
    return anchors;
}

// `path` without its "dir/.." and "." parts.
static std::string normal(const std::string &path) {
    std::vector<std::string> parts;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == ".")
            continue;
        // "docs/../a.md" becomes "a.md". A ".." with nothing left to cancel is kept, so it can
        // only stand at the front, where broken_links looks for it.
        if (part == ".." && !parts.empty() && parts.back() != "..")
            parts.pop_back();
        else
            parts.push_back(part);
    }
    std::string out;
    for (const std::string &part : parts)
        out += (out.empty() ? "" : "/") + part;
    return out;
}

std::vector<std::string> broken_links(const std::string &root, const std::string &document) {
    std::vector<std::string> broken;
    std::string text = read_file(root + "/" + document);
    if (text.empty())
        return {document + ": empty or missing"};
    // Keeps the trailing slash, ready to be put before a link's path: "docs/" for "docs/a.md",
    // empty for a document directly under `root`.
    std::string folder =
        document.find('/') == std::string::npos ? "" : document.substr(0, document.rfind('/') + 1);
    const std::regex link("\\]\\(([^)\\s]*)\\)");
    for (const std::string &line : prose_lines(text)) {
        for (auto m = std::sregex_iterator(line.begin(), line.end(), link);
             m != std::sregex_iterator(); ++m) {
            std::string target = (*m)[1].str();
            if (std::regex_search(target, std::regex("^[a-z][a-z0-9+.-]*:")))
                continue;
            // "a.md#setup" splits into "a.md" and "setup". Without a '#', substr takes the whole
            // target as the path. "#setup" has an empty path and means this document.
            size_t hash = target.find('#');
            std::string path = target.substr(0, hash);
            std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
            std::string file = path.empty() ? document : normal(folder + path);
            struct stat st;
            // A path that climbs out of `root` is reported even if something exists there.
            if (file.compare(0, 2, "..") == 0 || stat((root + "/" + file).c_str(), &st) != 0) {
                broken.push_back(document + ": (" + target + "): no file " + file);
                continue;
            }
            if (anchor.empty())
                continue;
            // Takes the raw text, as anchors_of skips fenced blocks itself. The comparison is
            // exact, so an anchor with capitals does not match.
            std::vector<std::string> anchors = anchors_of(read_file(root + "/" + file));
            if (std::find(anchors.begin(), anchors.end(), anchor) == anchors.end())
                broken.push_back(document + ": (" + target + "): " + file + " has no heading #" +
                                 anchor);
        }
    }
    return broken;
}
