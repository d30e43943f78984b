// SPDX-License-Identifier: MIT
// Watching the data folder: which of a list of files has been written anew or replaced, told once
// the writing has settled.
//
// Promises: a file counts as changed when a writer closes it or another file is renamed onto it
// (and when the folder holding it is itself replaced), never while it is still being written; a
// burst of changes is told once, after a quiet spell. Without inotify it says so in one line and
// reports nothing.
#pragma once

// The longest list of files one watch takes: the changes come back as bits.
const int WATCH_MAX_FILES = 32;
// How long no event must have come before the changes are told.
const long long WATCH_QUIET_MS = 100;

// Watches the files at `paths`, relative to `dir` and at most one folder deep ("yo.ogg",
// "pictures/back.png"). Returns 1, or 0 (after one line on standard error) without inotify.
int watch_start(const char *dir, const char *const *paths, int count);
// Reads what has come without waiting, `now` being a monotonic reading in ms. Returns the bits
// (1 << i for paths[i]) of the files changed since the last report, once WATCH_QUIET_MS have
// passed since the last event; 0 until then, and when nothing changed.
unsigned watch_changes(long long now);
// The descriptor to poll for events, -1 when not watching.
int watch_fd();
void watch_stop();
