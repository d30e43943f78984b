// SPDX-License-Identifier: MIT
// Putting the desktop's video mode back from the music process, after the render process died
// with the mode still switched (a crash, SIGKILL): the X server does not undo it by itself.
#pragma once

#include "monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/xf86vmode.h>

// Opens a connection of its own to the display in DISPLAY, switches `screen` to `mode` and
// closes the connection again. Returns 1 when the switch was sent, 0 when the display or the
// extension is not there (a lost X server: nothing to restore).
int restore_desktop_mode(int screen, const XF86VidModeModeInfo *mode);

// The same for one monitor of several that was switched alone through RandR: its CRTC is set
// back to exactly the mode, position and rotation it had. 1 when the server shows it so again.
int restore_desktop_crtc(int screen, const CrtcSetting *setting);
