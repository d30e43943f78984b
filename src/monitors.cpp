// SPDX-License-Identifier: MIT
// RandR's view of the screen for the window module and the music process's restore: the active
// CRTCs as monitors, one CRTC's mode switched and put back. Only the "current" queries are used.
#include "monitors.h"

#include <X11/extensions/Xrandr.h>
#include <cstdio>

// The module's own state: what the server said about RandR, asked once.
static struct {
    // Zero at start, as a static; set after the first question, whatever the answer, so that a
    // missing RandR is remembered too.
    int known;
    int usable;
} randr;

// The answer to the first call serves all later ones, even with another Display. Version 1.2 fails
// the test, 1.3 and 2.0 pass; 1.3 brought the "current" resources and the primary output that this
// module asks for.
int randr_usable(Display *display) {
    if (!randr.known) {
        int event_base, error_base, major = 0, minor = 0;
        randr.usable = XRRQueryExtension(display, &event_base, &error_base) &&
                       XRRQueryVersion(display, &major, &minor) &&
                       (major > 1 || (major == 1 && minor >= 3));
        randr.known = 1;
    }
    return randr.usable;
}

// The screen's resources as they are now, without a probe of the outputs; null without RandR.
static XRRScreenResources *current_resources(Display *display, int screen) {
    if (!randr_usable(display))
        return nullptr;
    return XRRGetScreenResourcesCurrent(display, RootWindow(display, screen));
}

// Copies the name before the output's info is freed, cut to 31 characters and the ending zero; "?"
// stands in when the server gives no info.
static void name_monitor(Display *display, XRRScreenResources *resources, RROutput output,
                         Monitor *monitor) {
    XRROutputInfo *info = XRRGetOutputInfo(display, resources, output);
    snprintf(monitor->name, sizeof monitor->name, "%s", info ? info->name : "?");
    if (info)
        XRRFreeOutputInfo(info);
}

// Active monitors beyond `max` are counted but not stored, and the result is capped at `max`, so
// it is also the number of entries filled in.
int list_monitors(Display *display, int screen, Monitor *monitors, int max) {
    XRRScreenResources *resources = current_resources(display, screen);
    if (!resources)
        return 0;
    RROutput primary = XRRGetOutputPrimary(display, RootWindow(display, screen));
    int count = 0;
    for (int i = 0; i < resources->ncrtc; i++) {
        XRRCrtcInfo *crtc = XRRGetCrtcInfo(display, resources, resources->crtcs[i]);
        if (!crtc)
            continue;
        // A CRTC that is switched off has no mode. The test for outputs also makes outputs[0]
        // below valid.
        if (crtc->mode != None && crtc->noutput > 0) {
            Monitor m = {
                (uint32_t)resources->crtcs[i], crtc->x, crtc->y, crtc->width, crtc->height, ""};
            name_monitor(display, resources, crtc->outputs[0], &m);
            int is_primary = 0;
            // A CRTC can drive several outputs with the same picture, so the primary one need not
            // be the first.
            for (int o = 0; o < crtc->noutput; o++)
                is_primary |= crtc->outputs[o] == primary;
            if (count < max) {
                // The primary one goes first.
                if (is_primary) {
                    // The entry at the front moves to the free slot instead of being lost: with A,
                    // B stored and C primary, the list becomes C, B, A. At count 0 the slot is
                    // copied onto itself and then filled.
                    monitors[count] = monitors[0];
                    monitors[0] = m;
                } else {
                    monitors[count] = m;
                }
            }
            count++;
        }
        XRRFreeCrtcInfo(crtc);
    }
    XRRFreeScreenResources(resources);
    return count < max ? count : max;
}

// Right and bottom edges are outside: a monitor at x 0 with width 1920 holds 0 to 1919, and 1920
// falls to its neighbour. The casts keep the comparison signed, which a negative coordinate needs.
// An empty list also gives 0, so check the count before using the index.
int monitor_at(const Monitor *monitors, int count, int x, int y) {
    for (int i = 0; i < count; i++) {
        const Monitor &m = monitors[i];
        if (x >= m.x && y >= m.y && x < m.x + (int)m.width && y < m.y + (int)m.height)
            return i;
    }
    return 0;
}

// Whether the output lists the mode.
static int output_has_mode(Display *display, XRRScreenResources *resources, RROutput output,
                           RRMode mode) {
    XRROutputInfo *info = XRRGetOutputInfo(display, resources, output);
    int has = 0;
    for (int i = 0; info && i < info->nmode && !has; i++)
        has = info->modes[i] == mode;
    if (info)
        XRRFreeOutputInfo(info);
    return has;
}

// The first mode of that size that every output of the CRTC lists; None for none.
static RRMode mode_of_size(Display *display, XRRScreenResources *resources, XRRCrtcInfo *crtc,
                           int width, int height) {
    // Only the size is compared, not the refresh rate: among modes of equal size the server's
    // order decides.
    for (int i = 0; i < resources->nmode; i++) {
        const XRRModeInfo &mode = resources->modes[i];
        if ((int)mode.width != width || (int)mode.height != height)
            continue;
        int everywhere = 1;
        for (int o = 0; o < crtc->noutput && everywhere; o++)
            everywhere = output_has_mode(display, resources, crtc->outputs[o], mode.id);
        if (everywhere)
            return mode.id;
    }
    return None;
}

// Sets the CRTC to the mode at (x, y) with its outputs as they are, then reads back whether the
// server shows that mode there.
static CrtcSwitch set_crtc(Display *display, XRRScreenResources *resources, RRCrtc id,
                           XRRCrtcInfo *crtc, RRMode mode, int x, int y, Rotation rotation) {
    Status status = XRRSetCrtcConfig(display, resources, id, resources->configTimestamp, x, y, mode,
                                     rotation, crtc->outputs, crtc->noutput);
    if (status != RRSetConfigSuccess)
        return CRTC_REFUSED;
    // Asked afresh, because `crtc` still describes the state before the switch.
    XRRCrtcInfo *now = XRRGetCrtcInfo(display, resources, id);
    int shown = now && now->mode == mode && now->x == x && now->y == y;
    if (now)
        XRRFreeCrtcInfo(now);
    return shown ? CRTC_SWITCHED : CRTC_NO_EFFECT;
}

// *setting is written only when the result is 1.
int crtc_setting(Display *display, int screen, uint32_t crtc, CrtcSetting *setting) {
    XRRScreenResources *resources = current_resources(display, screen);
    if (!resources)
        return 0;
    XRRCrtcInfo *info = XRRGetCrtcInfo(display, resources, crtc);
    int shows = info && info->mode != None;
    if (shows)
        *setting = {crtc, (uint32_t)info->mode, info->x, info->y, info->rotation};
    if (info)
        XRRFreeCrtcInfo(info);
    XRRFreeScreenResources(resources);
    return shows;
}

// A CRTC that is gone or shows nothing counts as refused. Passing on its own position and rotation
// keeps the monitor in place among its neighbours.
CrtcSwitch switch_monitor(Display *display, int screen, Monitor *monitor, int width, int height) {
    XRRScreenResources *resources = current_resources(display, screen);
    if (!resources)
        return CRTC_REFUSED;
    CrtcSwitch result = CRTC_REFUSED;
    XRRCrtcInfo *crtc = XRRGetCrtcInfo(display, resources, monitor->crtc);
    if (crtc && crtc->mode != None) {
        RRMode mode = mode_of_size(display, resources, crtc, width, height);
        result = mode == None ? CRTC_NO_SUCH_MODE
                              : set_crtc(display, resources, monitor->crtc, crtc, mode, crtc->x,
                                         crtc->y, crtc->rotation);
    }
    if (crtc)
        XRRFreeCrtcInfo(crtc);
    XRRFreeScreenResources(resources);
    // The size changes only after the read-back agreed, so a failed switch leaves *monitor
    // describing what it did before.
    if (result == CRTC_SWITCHED) {
        monitor->width = (unsigned)width;
        monitor->height = (unsigned)height;
    }
    return result;
}

// The ids in `setting` belong to the server, not to a connection, so a setting recorded by one
// process works from another, as restore_desktop_crtc needs. The outputs are those the CRTC has
// now, since the setting holds none.
int restore_crtc(Display *display, int screen, const CrtcSetting &setting) {
    XRRScreenResources *resources = current_resources(display, screen);
    if (!resources)
        return 0;
    XRRCrtcInfo *crtc = XRRGetCrtcInfo(display, resources, setting.crtc);
    int done = crtc && set_crtc(display, resources, setting.crtc, crtc, setting.mode, setting.x,
                                setting.y, setting.rotation) == CRTC_SWITCHED;
    if (crtc)
        XRRFreeCrtcInfo(crtc);
    XRRFreeScreenResources(resources);
    return done;
}
