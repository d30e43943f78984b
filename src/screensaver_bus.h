// SPDX-License-Identifier: MIT
// The session's screen saver over D-Bus (org.freedesktop.ScreenSaver): the inhibit that keeps a
// desktop's own idle blanking off while the demo shows, on top of the X screen saver's.
#pragma once

// Asks the session's screen saver, once, to hold off while the demo shows, on a thread of its own
// that nothing waits for. Quiet where there is no session bus, or no such service on it, or a bus
// that never answers; one line where the service refuses. The inhibit goes with the process too:
// the service drops a closed connection's inhibits.
void inhibit_session_screen_saver();
// Gives the inhibit back, if one was taken by now.
void release_session_screen_saver();
