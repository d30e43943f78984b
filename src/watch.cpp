// SPDX-License-Identifier: MIT
// Watching the data folder: owns the inotify descriptor, one watch per folder that holds a watched
// file, and the changes gathered until the writing has settled.
#include "watch.h"

#include "message.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

// One folder that holds watched files: "" for the data folder itself, else its name in there.
struct WatchedFolder {
    std::string name;
    int wd;
};

// The module's own state, in one record.
struct WatchState {
    int inotify_fd = -1;
    std::string root;
    std::string files[WATCH_MAX_FILES]; // "pictures/back.png"
    int file_count;
    WatchedFolder folders[WATCH_MAX_FILES + 1];
    int folder_count;
    // The changes seen and not yet reported, and when the last of them came.
    unsigned pending;
    long long last_event;
};
static WatchState watch;

// Closing a file written in place, or a rename onto it: either way the whole file is there.
static const uint32_t file_events = IN_CLOSE_WRITE | IN_MOVED_TO;
// The data folder also sees a watched folder made or renamed into place.
static const uint32_t root_events = file_events | IN_CREATE | IN_ONLYDIR;

static std::string folder_part(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

static std::string folder_path(const std::string &name) {
    return name.empty() ? watch.root : watch.root + "/" + name;
}

static void add_folder_watch(WatchedFolder *folder) {
    uint32_t mask = folder->name.empty() ? root_events : file_events | IN_ONLYDIR;
    folder->wd = inotify_add_watch(watch.inotify_fd, folder_path(folder->name).c_str(), mask);
}

int watch_start(const char *dir, const char *const *paths, int count) {
    watch_stop();
    watch.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.inotify_fd < 0) {
        say_line("No inotify (%s): changes in the data folder are not picked up", strerror(errno));
        return 0;
    }
    watch.root = dir;
    watch.file_count = count < WATCH_MAX_FILES ? count : WATCH_MAX_FILES;
    watch.folders[0] = {std::string(), -1};
    watch.folder_count = 1;
    for (int i = 0; i < watch.file_count; i++) {
        watch.files[i] = paths[i];
        std::string folder = folder_part(watch.files[i]);
        bool known = false;
        for (int f = 0; f < watch.folder_count; f++)
            known = known || watch.folders[f].name == folder;
        if (!known)
            watch.folders[watch.folder_count++] = {folder, -1};
    }
    // A folder missing now is watched once it appears in the data folder.
    for (int f = 0; f < watch.folder_count; f++)
        add_folder_watch(&watch.folders[f]);
    return 1;
}

// The bits of the watched files in `folder` named `name` (every file of it for a null name).
static unsigned files_in(const std::string &folder, const char *name) {
    unsigned bits = 0;
    for (int i = 0; i < watch.file_count; i++) {
        if (folder_part(watch.files[i]) != folder)
            continue;
        const char *base = watch.files[i].c_str() + (folder.empty() ? 0 : folder.size() + 1);
        if (!name || strcmp(base, name) == 0)
            bits |= 1u << i;
    }
    return bits;
}

static unsigned all_files() {
    return watch.file_count >= 32 ? ~0u : (1u << watch.file_count) - 1;
}

static unsigned changes_of(const struct inotify_event *e) {
    for (int f = 0; f < watch.folder_count; f++) {
        if (watch.folders[f].wd != e->wd)
            continue;
        if (!e->len)
            return 0;
        // A file just made is not written yet: its close comes later.
        if ((e->mask & IN_CREATE) && !(e->mask & IN_ISDIR))
            return 0;
        if (!(e->mask & IN_ISDIR))
            return files_in(watch.folders[f].name, e->name);
        // A watched folder made or moved in anew: every file already in it is new too.
        unsigned bits = 0;
        for (int g = 0; g < watch.folder_count; g++) {
            if (watch.folders[f].name.empty() && watch.folders[g].name == e->name) {
                add_folder_watch(&watch.folders[g]);
                bits |= files_in(watch.folders[g].name, nullptr);
            }
        }
        for (int i = 0; i < watch.file_count; i++) {
            if ((bits & (1u << i)) &&
                access((watch.root + "/" + watch.files[i]).c_str(), F_OK) != 0)
                bits &= ~(1u << i);
        }
        return bits;
    }
    return 0;
}

unsigned watch_changes(long long now) {
    if (watch.inotify_fd < 0)
        return 0;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        ssize_t n = read(watch.inotify_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const struct inotify_event *e = (const struct inotify_event *)(buffer + at);
            // An overflowed queue lost events: anything may have changed.
            unsigned bits = (e->mask & IN_Q_OVERFLOW) ? all_files() : changes_of(e);
            if (bits) {
                watch.pending |= bits;
                watch.last_event = now;
            }
            at += (ssize_t)(sizeof *e + e->len);
        }
    }
    if (!watch.pending || now - watch.last_event < WATCH_QUIET_MS)
        return 0;
    unsigned bits = watch.pending;
    watch.pending = 0;
    return bits;
}

int watch_fd() {
    return watch.inotify_fd;
}

void watch_stop() {
    if (watch.inotify_fd >= 0)
        close(watch.inotify_fd);
    watch.inotify_fd = -1;
    watch.pending = 0;
    watch.file_count = 0;
    watch.folder_count = 0;
}
