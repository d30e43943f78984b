// SPDX-License-Identifier: MIT
// Data directory: owns finding yo.ogg and pictures/ when the working directory does not hold
// them, from --data or from the executable's own location (/proc/self/exe).
#include "datadir.h"

#include "message.h"
#include "picture_table.h"
#include "util.h"

#include <climits>
#include <cstdio>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static bool is_folder(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Either file is enough: a folder with only some of them plays what it has, with one line for
// each file that is missing.
static bool holds_demo_files(const std::string &dir) {
    struct stat st;
    return stat((dir + "/yo.ogg").c_str(), &st) == 0 || is_folder(dir + "/pictures");
}

// The demo's files that `dir` lacks, "yo.ogg" and the pictures by their table's names; *held is
// how many of them it has.
static std::vector<std::string> missing_demo_files(const std::string &dir, int *held) {
    std::vector<std::string> names = {"yo.ogg"};
    for (int i = 0; i < picture_count; i++)
        names.push_back(pictures[i].path);
    std::vector<std::string> missing;
    struct stat st;
    for (const std::string &name : names)
        if (stat((dir + "/" + name).c_str(), &st) != 0)
            missing.push_back(name);
    *held = (int)(names.size() - missing.size());
    return missing;
}

#ifndef PLOVIKA_DATA_FROM_BIN
#define PLOVIKA_DATA_FROM_BIN "../share/plovika"
#endif

std::string data_dir_of(const std::string &exe, const std::string &from_bin) {
    std::string joined = from_bin[0] == '/' ? from_bin : folder_of(exe) + "/" + from_bin;
    // "." and ".." worked out by name, so that the line naming the folder reads plainly.
    std::vector<std::string> names;
    std::istringstream parts(joined);
    std::string name;
    while (std::getline(parts, name, '/')) {
        if (name == "..") {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
    }
    std::string dir;
    for (const std::string &name : names)
        dir += "/" + name;
    return dir.empty() ? "/" : dir;
}

// The executable's own path, wherever it was moved to; empty when /proc cannot tell.
static std::string own_executable() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return "";
    path[n] = '\0';
    return path;
}

std::string absolute_path(const char *path) {
    char cwd[PATH_MAX];
    if (path[0] == '/' || !getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

bool enter_data_dir(const std::string &dir) {
    if (chdir(dir.c_str()) != 0) {
        say_plovika("cannot enter the data folder %s", dir.c_str());
        return false;
    }
    return true;
}

std::string find_data_dir(const char *asked) {
    if (asked) {
        if (!holds_demo_files(asked)) {
            say_plovika("no yo.ogg or pictures/ in %s", asked);
            return "";
        }
        return asked;
    }
    // The working directory wins only with the whole set, so that a stray pictures/ or yo.ogg
    // where an installed program is started does not leave it blank or silent.
    int held = 0;
    std::vector<std::string> missing = missing_demo_files(".", &held);
    if (missing.empty())
        return ".";
    std::string exe = own_executable();
    if (exe.empty() && holds_demo_files("."))
        return ".";
    if (exe.empty()) {
        say_plovika("no yo.ogg or pictures/ in the working directory "
                    "(--data DIR names the folder that has them)");
        return "";
    }
    // A build keeps the files in demo/ beside the program; an installation, where the install
    // folders put them.
    std::string dir = folder_of(exe) + "/demo";
    if (!is_folder(dir))
        dir = data_dir_of(exe, PLOVIKA_DATA_FROM_BIN);
    if (!holds_demo_files(dir)) {
        // Without its own files a part of the set is better than none.
        if (holds_demo_files("."))
            return ".";
        say_plovika("no yo.ogg or pictures/ in the working directory or in %s", dir.c_str());
        return "";
    }
    if (held > 0) {
        std::string list;
        for (const std::string &name : missing)
            list += (list.empty() ? "" : ", ") + name;
        say_plovika("the working directory holds only part of the demo's files (no %s): "
                    "playing those in %s",
                    list.c_str(), dir.c_str());
    }
    return dir;
}
