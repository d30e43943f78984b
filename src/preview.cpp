// Preview: owns the preview's clock and its keys (pure functions, below) and, for a live
// --preview run, the hooks into the event loop, the title, the watched data folder and the music.
#include "preview.h"

#include <cstdio>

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

PreviewClock preview_key(PreviewClock clock, PreviewKey key, const PreviewTimeline &timeline,
                         long long now) {
    long long ms = preview_time(clock, timeline, now);
    clock.position = ms;
    clock.anchor = now;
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
    // A jump out of the looped section ends the loop: it would otherwise pull the time back.
    if (clock.loop >= 0) {
        long long first, last;
        section_span(timeline, clock.loop, &first, &last);
        if (key == PREVIEW_LOOP && clock.position < first)
            clock.position = first;
        else if (clock.position < first || clock.position > last)
            clock.loop = -1;
    }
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
