// SPDX-License-Identifier: MIT
// The Markdown documents' relative links: each must name a file that is there and, after a '#',
// a heading of that file, so that a moved or renamed section leaves no link to nothing.
#pragma once

#include <string>
#include <vector>

// README.md, the other *.md beside it and every docs/*.md under `root` (a source tree or an
// installed documentation folder), README.md first; the paths are relative to `root`.
std::vector<std::string> markdown_documents(const std::string &root);

// What is wrong with the relative links of `root`/`document` (one line each: the document, the
// link and why), empty when every one resolves. Links with a scheme (https:, mailto:) are not
// followed; links inside code (a fenced block or a `span`) are not links.
std::vector<std::string> broken_links(const std::string &root, const std::string &document);
