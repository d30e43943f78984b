// SPDX-License-Identifier: MIT
// Preview: owns the preview's clock and its keys (pure functions, below) and, for a live
// --preview run, the hooks into the event loop, the title, the watched data folder and the music.
#include "preview.h"

#include "main.h"
#include "png_load.h"
#include "processes.h"
#include "tune_file.h"
#include "vorbis.h"
#include "watch.h"
#include "xlib.h"

#include <X11/keysym.h>
#include <cstdio>
#include <cstring>

long long preview_step_start(long long n) {
    return n * 1000 / 60;
}

// The last step that has begun by `ms` (ms >= 0): the largest n with n * 1000 / 60 <= ms.
static long long step_at(long long ms) {
    return (60 * (ms + 1) - 1) / 1000;
}

static long long clamp_time(long long ms, const PreviewTimeline &timeline) {
    if (ms < 0)
        return 0;
    return ms > timeline.end ? timeline.end : ms;
}

long long preview_reach(long long tune_ms, const PreviewSection *sections, int count) {
    long long timed = 0;
    for (int i = 0; i < count; i++)
        if (sections[i].until > timed)
            timed = sections[i].until;
    return tune_ms > timed ? tune_ms : timed;
}

int preview_section_at(const PreviewTimeline &timeline, long long ms) {
    for (int i = 0; i < timeline.count; i++) {
        const PreviewSection &s = timeline.sections[i];
        if (ms > s.after && (s.until < 0 || ms <= s.until))
            return i;
    }
    return -1;
}

// The first and last whole milliseconds that show section `i`; the open-ended last section is
// taken to end with the tune (and at least a second after its start, should the tune be shorter).
static void section_span(const PreviewTimeline &timeline, int i, long long *first,
                         long long *last) {
    const PreviewSection &s = timeline.sections[i];
    *first = s.after + 1;
    if (s.until >= 0)
        *last = s.until;
    else
        *last = timeline.end > s.after + 1000 ? timeline.end : s.after + 1000;
}

// Where a running loop stands once `ms` has passed its end: as far into the section again.
static long long wrapped(const PreviewClock &clock, const PreviewTimeline &timeline, long long ms) {
    if (clock.loop < 0)
        return ms;
    long long first, last;
    section_span(timeline, clock.loop, &first, &last);
    if (ms <= last)
        return ms;
    return first + (ms - first) % (last - first + 1);
}

long long preview_time(const PreviewClock &clock, const PreviewTimeline &timeline, long long now) {
    long long ms = clock.paused ? clock.position : clock.position + (now - clock.anchor);
    return wrapped(clock, timeline, ms);
}

int preview_wrap(PreviewClock *clock, const PreviewTimeline &timeline, long long now) {
    if (clock->paused || clock->loop < 0)
        return 0;
    long long ms = clock->position + (now - clock->anchor);
    long long back = wrapped(*clock, timeline, ms);
    if (back == ms)
        return 0;
    clock->position = back;
    clock->anchor = now;
    return 1;
}

// The clock once `key` has acted at `ms`, before a loop's rule is applied.
static PreviewClock apply_key(PreviewClock clock, PreviewKey key, const PreviewTimeline &timeline,
                              long long ms) {
    int section = preview_section_at(timeline, ms);
    switch (key) {
    case PREVIEW_PAUSE:
        clock.paused = !clock.paused;
        break;
    case PREVIEW_FORWARD:
        clock.position = clamp_time(ms + 1000, timeline);
        break;
    case PREVIEW_BACK:
        clock.position = clamp_time(ms - 1000, timeline);
        break;
    case PREVIEW_FAR_FORWARD:
        clock.position = clamp_time(ms + 10000, timeline);
        break;
    case PREVIEW_FAR_BACK:
        clock.position = clamp_time(ms - 10000, timeline);
        break;
    case PREVIEW_HOME:
        clock.position = 0;
        break;
    case PREVIEW_NEXT_SECTION:
        // At 0 no section shows yet, and the next one is the first.
        if (section + 1 < timeline.count)
            clock.position = timeline.sections[section + 1].after + 1;
        break;
    case PREVIEW_PREVIOUS:
        clock.position = section > 0 ? timeline.sections[section - 1].after + 1 : 0;
        break;
    case PREVIEW_STEP_FORWARD:
        // A step while the clock runs pauses it first, so that the step can be seen.
        clock.paused = 1;
        clock.position = clamp_time(preview_step_start(step_at(ms) + 1), timeline);
        break;
    case PREVIEW_STEP_BACK: {
        clock.paused = 1;
        long long n = step_at(ms);
        if (preview_step_start(n) == ms)
            n--;
        clock.position = n < 0 ? 0 : preview_step_start(n);
        break;
    }
    case PREVIEW_LOOP:
        if (clock.loop >= 0)
            clock.loop = -1;
        else
            clock.loop = section >= 0 ? section : 0;
        break;
    }
    return clock;
}

// A jump out of the looped section ends the loop: it would otherwise pull the time back.
static void keep_loop(PreviewClock *clock, PreviewKey key, const PreviewTimeline &timeline) {
    if (clock->loop < 0)
        return;
    long long first, last;
    section_span(timeline, clock->loop, &first, &last);
    if (key == PREVIEW_LOOP && clock->position < first)
        clock->position = first;
    else if (clock->position < first || clock->position > last)
        clock->loop = -1;
}

PreviewClock preview_key(PreviewClock clock, PreviewKey key, const PreviewTimeline &timeline,
                         long long now) {
    long long ms = preview_time(clock, timeline, now);
    clock.position = ms;
    clock.anchor = now;
    clock = apply_key(clock, key, timeline, ms);
    keep_loop(&clock, key, timeline);
    return clock;
}

void preview_title(char *out, size_t size, const PreviewClock &clock,
                   const PreviewTimeline &timeline, long long now) {
    long long ms = preview_time(clock, timeline, now);
    int section = preview_section_at(timeline, ms);
    int n = snprintf(out, size, "PLOVIKA %lld.%lld s", ms / 1000, ms / 100 % 10);
    if (n >= 0 && (size_t)n < size && section >= 0)
        n += snprintf(out + n, size - n, ", section %s", timeline.sections[section].label);
    const char *flags = clock.paused && clock.loop >= 0 ? " (paused, loop)"
                        : clock.paused                  ? " (paused)"
                        : clock.loop >= 0               ? " (loop)"
                                                        : "";
    if (n >= 0 && (size_t)n < size)
        snprintf(out + n, size - n, "%s", flags);
}

// --- A live --preview run ----------------------------------------------------------------------
//
// The render process's clock becomes the preview's: the scene reads it through the frame driver as
// ever, and every jump of it is followed by the scene's state and by the music.

// The module's own state for a live run, in one record.
struct LiveState {
    PreviewSection sections[16];
    PreviewTimeline timeline;
    PreviewClock clock;
    // What the watch reports, bit by bit: the tune first, then the pictures in slot order.
    const char *watched[WATCH_MAX_FILES];
    int watched_count;
    // The title last given, and the window it went to.
    char shown_title[96];
    Window titled_window;
    // The window's own clock, and its reading at demo time 0.
    long long (*base_clock)() = monotonic_clock_ms;
    long long start_reading;
};
static LiveState live;

static const struct {
    KeySym sym;
    PreviewKey key;
} key_table[] = {
    {XK_space, PREVIEW_PAUSE},           {XK_Right, PREVIEW_FORWARD},
    {XK_KP_Right, PREVIEW_FORWARD},      {XK_Left, PREVIEW_BACK},
    {XK_KP_Left, PREVIEW_BACK},          {XK_Up, PREVIEW_FAR_FORWARD},
    {XK_KP_Up, PREVIEW_FAR_FORWARD},     {XK_Down, PREVIEW_FAR_BACK},
    {XK_KP_Down, PREVIEW_FAR_BACK},      {XK_Home, PREVIEW_HOME},
    {XK_KP_Home, PREVIEW_HOME},          {XK_Prior, PREVIEW_NEXT_SECTION},
    {XK_KP_Prior, PREVIEW_NEXT_SECTION}, {XK_Next, PREVIEW_PREVIOUS},
    {XK_KP_Next, PREVIEW_PREVIOUS},      {XK_period, PREVIEW_STEP_FORWARD},
    {XK_comma, PREVIEW_STEP_BACK},       {XK_l, PREVIEW_LOOP},
};

static long long preview_clock_reading() {
    return live.start_reading + preview_time(live.clock, live.timeline, live.base_clock());
}

// The end of the keys' reach and of a loop of the last section: the later of the tune's end and
// the last timed section's; until the tune's length is learnt (on a thread: tune_length_learn),
// and without a readable tune, the sections' end alone.
static long long tune_end(long long length) {
    return preview_reach(length, live.sections, live.timeline.count);
}

// The window shows the picture as a capture of its size holds it: 4:3, whole, between bars. A
// window switch makes a window whose frame driver does not letterbox, and so this is looked at
// before every frame.
static void keep_letterbox() {
    if (frame_driver().letterbox)
        return;
    FrameDriver driver = frame_driver();
    driver.letterbox = 1;
    use_frame_driver(driver);
    resizeGLScene(GLWin.width, GLWin.height);
}

// A length learnt since the last look, for the keys and the loops from now on.
static void take_tune_end() {
    long long length;
    if (tune_length_learnt(&length))
        live.timeline.end = tune_end(length);
}

// The clock reads something else than it would have: the scene's state is set for the new time
// and the music is told where the clock stands and whether it runs.
static void follow_clock(int moved, long long now) {
    long long ms = preview_time(live.clock, live.timeline, now);
    if (moved)
        prepare_scene_at((double)ms);
    tell_music_clock((double)ms, live.clock.paused);
}

static void on_key(KeySym sym) {
    for (const auto &k : key_table) {
        if (k.sym != sym)
            continue;
        take_tune_end();
        long long now = live.base_clock();
        long long before = preview_time(live.clock, live.timeline, now);
        int was_paused = live.clock.paused;
        live.clock = preview_key(live.clock, k.key, live.timeline, now);
        int moved = preview_time(live.clock, live.timeline, now) != before;
        if (moved || live.clock.paused != was_paused)
            follow_clock(moved, now);
        return;
    }
}

static void before_frame() {
    keep_letterbox();
    long long now = live.base_clock();
    take_tune_end();
    if (preview_wrap(&live.clock, live.timeline, now))
        follow_clock(1, now);
    unsigned changed = watch_changes(now);
    for (int i = 0; i < live.watched_count; i++) {
        if (!(changed & (1u << i)))
            continue;
        if (i == 0) {
            tell_music_reload();
            tune_length_learn(music_path);
        } else {
            reload_picture(live.watched[i]);
        }
    }
    upload_reloaded_pictures();
    char title[sizeof live.shown_title];
    preview_title(title, sizeof title, live.clock, live.timeline, now);
    // A window switch makes a new window, titled as the loop's.
    if (GLWin.window != live.titled_window || strcmp(title, live.shown_title) != 0) {
        set_window_title(title);
        live.titled_window = GLWin.window;
        memcpy(live.shown_title, title, sizeof title);
    }
}

void preview_start() {
    int n = timeline_length < 16 ? timeline_length : 16;
    for (int i = 0; i < n; i++)
        live.sections[i] = {timeline[i].after, timeline[i].until, timeline[i].label};
    live.timeline = {live.sections, n, 0};
    live.timeline.end = tune_end(-1);
    tune_length_learn(music_path);
    FrameDriver driver = frame_driver();
    live.base_clock = driver.clock;
    live.start_reading = driver.start;
    live.clock = {0, live.start_reading, 0, -1};
    driver.clock = preview_clock_reading;
    use_frame_driver(driver);

    live.watched_count = 0;
    live.watched[live.watched_count++] = music_path;
    for (int i = 0; i < picture_count && live.watched_count < WATCH_MAX_FILES; i++)
        live.watched[live.watched_count++] = pictures[i].path;
    watch_start(".", live.watched, live.watched_count);
    loop_key_hook = on_key;
    loop_frame_hook = before_frame;
}
