// SPDX-License-Identifier: MIT
// Preview: `plovika --preview`, a player for whoever works on the demo. Its clock can be paused,
// moved and looped from the keyboard, the time and section are in the window's title, and the
// pictures and the tune are loaded again as they change on disk.
//
// Promises: the clock's rules (keys, steps, loops, the title) are pure functions of the state and
// the monotonic reading they are given, so that every rule can be tried without a window; without
// --preview none of this runs and no key but Escape and F12 does anything.
#pragma once

#include <cstddef>

// A section as the preview moves between them: the milliseconds after `after` up to and
// including `until` (-1: open-ended) show it, so its first whole millisecond is after + 1.
struct PreviewSection {
    long long after;
    long long until;
    const char *label;
};

enum PreviewKey {
    PREVIEW_PAUSE,        // Space: pause or go on
    PREVIEW_FORWARD,      // Right: +1 s
    PREVIEW_BACK,         // Left: -1 s
    PREVIEW_FAR_FORWARD,  // Up: +10 s
    PREVIEW_FAR_BACK,     // Down: -10 s
    PREVIEW_HOME,         // Home: to 0
    PREVIEW_NEXT_SECTION, // Page Up
    PREVIEW_PREVIOUS,     // Page Down
    PREVIEW_STEP_FORWARD, // '.': one 1/60 s step on, paused
    PREVIEW_STEP_BACK,    // ',': one step back, paused
    PREVIEW_LOOP,         // L: loop the section in view, or end the loop
};

// The preview's clock: it read `position` demo milliseconds at the monotonic reading `anchor`,
// and runs on from there unless paused. `loop` is the section played again and again, -1 none.
struct PreviewClock {
    long long position;
    long long anchor;
    int paused;
    int loop;
};

// What the keys move between: the sections in time order, and where the open-ended last one ends
// for a loop and for the keys (preview_reach, in ms).
struct PreviewTimeline {
    const PreviewSection *sections;
    int count;
    long long end;
};

// How far the keys reach: the later of the tune's end (`tune_ms`) and the end of the last section
// that has one, so that every moment of the show can be seen whatever the tune's length; while
// the tune's length is not known (0 or less), the sections' end alone.
long long preview_reach(long long tune_ms, const PreviewSection *sections, int count);

// The demo time at monotonic reading `now`: held while paused, wrapped into the looped section.
long long preview_time(const PreviewClock &clock, const PreviewTimeline &timeline, long long now);
// The clock after `key` at `now`. Every key but L leaves a clock whose time is no longer the one
// it would have read, and so the picture's state and the sound are to be set anew after it.
PreviewClock preview_key(PreviewClock clock, PreviewKey key, const PreviewTimeline &timeline,
                         long long now);
// A running loop that has passed its section's end comes back to its start: returns 1 and
// re-anchors `*clock` there at `now`, so that the sound can be told; 0 when nothing moved.
int preview_wrap(PreviewClock *clock, const PreviewTimeline &timeline, long long now);
// The row showing at demo time `ms`, -1 for none (at 0 and before).
int preview_section_at(const PreviewTimeline &timeline, long long ms);
// The window's title: "PLOVIKA 12.3 s, section 2 (paused)", the tenths cut, not rounded, so that
// a section's first moment never shows under the time before its cut. At 0, before the first
// section, the title names none.
void preview_title(char *out, size_t size, const PreviewClock &clock,
                   const PreviewTimeline &timeline, long long now);

// The 1/60 s steps of the scene: step n begins at n * 1000 / 60 ms, cut to a whole millisecond.
long long preview_step_start(long long n);

// Makes this render process's loop a preview, once its window is up and the demo clock has
// started: the clock becomes the preview's, the keys and the title are hooked into the event
// loop, and the tune and the scene's pictures are watched.
void preview_start();
