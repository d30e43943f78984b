// SPDX-License-Identifier: MIT
// The monitors of an X screen through RandR: where each one is, which one a point is on, and the
// switch of one monitor's CRTC to another mode and back, leaving the other monitors as they are.
//
// Promises: nothing here probes the outputs (a probe would undo another client's video-mode
// switch); a switch is reported done only once the server shows the new mode on that CRTC; a
// restore sets the CRTC back to exactly the mode, position and rotation recorded before.
#pragma once

#include <X11/Xlib.h>
#include <cstdint>

// One monitor: an active CRTC, its place on the screen, and the output it shows on.
struct Monitor {
    uint32_t crtc;
    int x, y;
    unsigned int width, height;
    char name[32]; // the first output's name, "DUMMY0"
};

// What a CRTC showed before a switch: all that putting it back needs (its outputs stay on it).
struct CrtcSetting {
    uint32_t crtc;
    uint32_t mode;
    int32_t x, y;
    uint16_t rotation;
};

// Whether the server has RandR 1.3 or later, asked once per process and remembered.
int randr_usable(Display *display);

// The active monitors of the screen, at most `max`; returns how many there are (0 without
// RandR). The first one is the primary output's when it has one.
int list_monitors(Display *display, int screen, Monitor *monitors, int max);

// The monitor of the list that holds the point, else the first.
int monitor_at(const Monitor *monitors, int count, int x, int y);

// The reasons a switch of one monitor can fail.
enum CrtcSwitch { CRTC_SWITCHED, CRTC_NO_SUCH_MODE, CRTC_REFUSED, CRTC_NO_EFFECT };

// What the CRTC shows now, to put back after a switch; 0 when it shows nothing.
int crtc_setting(Display *display, int screen, uint32_t crtc, CrtcSetting *setting);

// Switches the monitor's CRTC to a mode of width x height that all its outputs have, in place
// and with its rotation. *monitor gets the new size when switched.
CrtcSwitch switch_monitor(Display *display, int screen, Monitor *monitor, int width, int height);

// Puts the CRTC back as `setting` recorded it; 1 when the server did.
int restore_crtc(Display *display, int screen, const CrtcSetting &setting);
