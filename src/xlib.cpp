// SPDX-License-Identifier: MIT
// Display window: owns the X connection, the video mode (switched and restored), the GLX context,
// the window and its projection, and the event loop that drives the frames.
#include "xlib.h"

#include "icon.h"
#include "main.h"
#include "message.h"
#include "mode_restore.h"
#include "monitors.h"
#include "png_load.h"
#include "processes.h"
#include "glx_visual.h"
#include "util.h"

#include <GL/gl.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

WindowState GLWin;
XEvent event;
void (*desktop_mode_hook)(int screen, const XF86VidModeModeInfo *mode);
void (*desktop_crtc_hook)(int screen, const CrtcSetting *setting);
void (*loop_key_hook)(KeySym key);
void (*loop_frame_hook)();

// The module's own state, in one record.
struct XlibState {
    // The user's policy for the windows, handed in by set_window_policy.
    int keep_mode_asked;
    int unlimited_frames;

    // What the server has, asked on the first window creation and remembered, since every later
    // connection goes to the same server: the video-mode extension with a usable mode list,
    // Xwayland (where a mode switch only stretches the picture, so fullscreen keeps the desktop's
    // mode unless a window is asked for), and MIT-SCREEN-SAVER.
    int vidmode_known, vidmode_usable;
    int xwayland_known, xwayland;
    int saver_known, saver_extension;

    // True only while this connection has switched the mode, so that restoring never touches a
    // server we did not change.
    int mode_switched;
    int display_open;
    // The same for a monitor's CRTC, switched through RandR, and what it showed before.
    int crtc_switched;
    CrtcSetting crtc_before;
    char crtc_name[32];
    int monitor_line_said, vidmode_line_said, randr_line_said;
    // The middle of the window a switch took away, on the root: where the next one goes.
    int have_last_centre;
    int last_centre_x, last_centre_y;
    volatile sig_atomic_t exit_requested;

    // The X error funnel: installed once; inside x_trap_begin/x_trap_end, the first error
    // trapped (0 for none).
    int funnel_installed;
    int trapping;
    int trapped_code;

    Atom wm_protocols, wm_delete_window, net_wm_ping;

    int saver_suspended;      // on the current connection
    long long saver_reset_ns; // when the idle timer was last reset

    // When the kept-mode window's fullscreen state is looked at again once it is mapped (0 for
    // never): a window manager that missed both requests is asked once more.
    long long fullscreen_check_ns;

    // Frame pacing.
    int swap_paces;       // the current context's swaps wait for the refresh
    int swaps_checked;    // whether the swap control was seen to work (or not) already
    int pacing_said;      // the one line on how frames are paced is out
    long long deadline;   // of the next frame when sleeping, in monotonic ns
    long long first_swap; // when the first timed swap of a context ended
    int timed_swaps;
};
static XlibState xlib;

void set_window_policy(int keep_mode, int unlimited) {
    xlib.keep_mode_asked = keep_mode;
    xlib.unlimited_frames = unlimited;
}

static const char cursor_bits[1] = {0};
static const long event_mask = KeyPressMask | ButtonPressMask | ExposureMask | StructureNotifyMask;

// --- X errors -----------------------------------------------------------------------------------
//
// Every X protocol error and a lost connection end the render process here, and only here. The
// window, its grabs and any screen-saver suspension go with the connection; the video mode does
// not, so the process leaves with a status that tells the music process to put it back (or, with
// no music process, puts it back itself over a connection of its own). The few errors that are
// expected are trapped around their own call.

[[noreturn]] static void end_on_x_error() {
    if (peer_pid <= 0 && xlib.mode_switched) {
        XF86VidModeModeInfo mode = GLWin.desktopMode;
        mode.privsize = 0;
        mode.c_private = nullptr;
        restore_desktop_mode(GLWin.screen, &mode);
    }
    if (peer_pid <= 0 && xlib.crtc_switched)
        restore_desktop_crtc(GLWin.screen, &xlib.crtc_before);
    _exit(RENDER_MAY_BE_SWITCHED);
}

static int on_x_error(Display *display, XErrorEvent *error) {
    if (xlib.trapping) {
        if (!xlib.trapped_code)
            xlib.trapped_code = error->error_code;
        return 0;
    }
    // Both lookups are local: an error handler must not talk to the server.
    char text[160], number[16], request[80] = "";
    XGetErrorText(display, error->error_code, text, sizeof text);
    snprintf(number, sizeof number, "%d", error->request_code);
    if (error->request_code < 128)
        XGetErrorDatabaseText(display, "XRequest", number, "", request, sizeof request);
    say_line("X error %s in request %d.%d%s%s%s: the demo ends", text, error->request_code,
             error->minor_code, *request ? " (" : "", request, *request ? ")" : "");
    end_on_x_error();
}

static int on_x_io_error(Display *) {
    say_line("Lost the connection to the X server");
    end_on_x_error();
}

static void install_x_error_funnel() {
    if (xlib.funnel_installed)
        return;
    xlib.funnel_installed = 1;
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_x_io_error);
}

// Around one call whose error is expected and harmless. Errors of earlier requests still go to
// the funnel: the sync before the trap delivers them first.
static void x_trap_begin(Display *display) {
    XSync(display, False);
    xlib.trapping = 1;
    xlib.trapped_code = 0;
}

// The error code trapped since x_trap_begin, 0 for none.
static int x_trap_end(Display *display) {
    XSync(display, False);
    xlib.trapping = 0;
    return xlib.trapped_code;
}

static void set_swap_interval(int interval);

void requestExit() {
    xlib.exit_requested = 1;
}

static int vidmode_available(Display *display, int screen) {
    if (!xlib.vidmode_known) {
        int event_base, error_base, count = 0;
        XF86VidModeModeInfo **modes = nullptr;
        xlib.vidmode_usable = XF86VidModeQueryExtension(display, &event_base, &error_base) &&
                              XF86VidModeGetAllModeLines(display, screen, &count, &modes) &&
                              count > 0;
        if (modes)
            XFree(modes);
        xlib.vidmode_known = 1;
        if (!xlib.vidmode_usable)
            say_line("No XFree86-VidMode modes on this display: fullscreen keeps the "
                     "current video mode");
    }
    return xlib.vidmode_usable;
}

// Opens the display that DISPLAY names; 0 after one line naming it and why it did not open.
static int open_display() {
    const char *name = XDisplayName(nullptr);
    errno = 0;
    GLWin.display = XOpenDisplay(nullptr);
    if (GLWin.display)
        return 1;
    if (!name || !*name)
        say_line("Could not open display: DISPLAY is not set");
    else if (errno)
        say_line("Could not open display %s: %s", name, strerror(errno));
    else
        say_line("Could not open display %s: no server there could be reached, or it refused "
                 "the connection",
                 name);
    return 0;
}

// Whether the server is Xwayland: asked once, like the video modes.
static int on_xwayland(Display *display) {
    if (!xlib.xwayland_known) {
        int opcode, event_base, error_base;
        // Xwayland before 23.1 has no extension of that name, but every Xwayland makes this atom
        // when it starts, and no other server does.
        xlib.xwayland = XQueryExtension(display, "XWAYLAND", &opcode, &event_base, &error_base) ||
                        XInternAtom(display, "_XWAYLAND_ALLOW_COMMITS", True) != None;
        xlib.xwayland_known = 1;
        if (xlib.xwayland && !xlib.keep_mode_asked)
            say_line("Xwayland: fullscreen keeps the desktop's video mode, since a mode "
                     "switch would only stretch the picture");
    }
    return xlib.xwayland;
}

// What every window of the demo carries, so that window managers, task bars, desktop rules and
// `wmctrl -lp` can tell what it is and who made it: its name (Latin-1 and UTF-8), the host and
// process, the class, icons, and input hints. A managed window also answers the close request and
// the window manager's ping.
static void set_window_manners(Display *display, Window window, const char *title, int managed) {
    XTextProperty name;
    char *names[] = {const_cast<char *>(title)};
    XClassHint cls;
    cls.res_name = const_cast<char *>("plovika");
    cls.res_class = const_cast<char *>("Plovika");
    XWMHints hints = {};
    hints.flags = InputHint | StateHint;
    hints.input = True;
    hints.initial_state = NormalState;
    // Also sets WM_CLIENT_MACHINE from the host's name.
    if (XStringListToTextProperty(names, 1, &name)) {
        XSetWMProperties(display, window, &name, &name, nullptr, 0, nullptr, &hints, &cls);
        XFree(name.value);
    }
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (const char *property : {"_NET_WM_NAME", "_NET_WM_ICON_NAME"})
        XChangeProperty(display, window, XInternAtom(display, property, False), utf8, 8,
                        PropModeReplace, (const unsigned char *)title, (int)strlen(title));
    long pid = (long)getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, (unsigned char *)&pid, 1);
    const std::vector<unsigned long> &icon = window_icon();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                    PropModeReplace, (const unsigned char *)icon.data(), (int)icon.size());
    xlib.wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    xlib.net_wm_ping = XInternAtom(display, "_NET_WM_PING", False);
    xlib.wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", True);
    if (managed) {
        // The close request's atom is only looked up: with no window manager to have made it,
        // there is nobody to send it.
        Atom protocols[2] = {xlib.net_wm_ping, xlib.wm_delete_window};
        XSetWMProtocols(display, window, protocols, xlib.wm_delete_window != None ? 2 : 1);
    }
}

// The window manager's ping goes back to the root, where the window manager listens.
static int answer_ping(XClientMessageEvent &message) {
    if (message.message_type != xlib.wm_protocols || message.format != 32 ||
        (Atom)message.data.l[0] != xlib.net_wm_ping)
        return 0;
    Window root = DefaultRootWindow(GLWin.display);
    message.window = root;
    XSendEvent(GLWin.display, root, False, SubstructureNotifyMask | SubstructureRedirectMask,
               (XEvent *)&message);
    XFlush(GLWin.display);
    return 1;
}

// The screen saver and display power saving stay off while the demo shows: through the
// MIT-SCREEN-SAVER extension where the server has it (the server lifts the suspension when the
// connection closes, however the process ends), else by resetting the saver's idle timer twice a
// second from the event loop.
static const long long saver_reset_interval_ns = 500000000LL;

static void suspend_screen_saver() {
    if (!xlib.saver_known) {
        int event_base, error_base, major = 0, minor = 0;
        xlib.saver_extension =
            XScreenSaverQueryExtension(GLWin.display, &event_base, &error_base) &&
            XScreenSaverQueryVersion(GLWin.display, &major, &minor) &&
            (major > 1 || (major == 1 && minor >= 1));
        xlib.saver_known = 1;
        if (!xlib.saver_extension)
            say_line("No MIT-SCREEN-SAVER extension: the screen saver is kept off by resetting "
                     "it");
    }
    if (xlib.saver_extension && !xlib.saver_suspended) {
        XScreenSaverSuspend(GLWin.display, True);
        xlib.saver_suspended = 1;
    }
}

static void resume_screen_saver() {
    if (xlib.saver_suspended)
        XScreenSaverSuspend(GLWin.display, False);
    xlib.saver_suspended = 0;
}

// Without the extension: called on every pass of the loop.
static void keep_screen_saver_off() {
    if (xlib.saver_extension || !xlib.saver_known)
        return;
    long long now = monotonic_ns();
    if (now - xlib.saver_reset_ns < saver_reset_interval_ns)
        return;
    xlib.saver_reset_ns = now;
    XResetScreenSaver(GLWin.display);
    XFlush(GLWin.display);
}

// Asks the window manager, before the window is mapped, to map it fullscreen in the current
// mode, and a compositor to leave it unredirected.
static void ask_for_fullscreen(Display *display, Window window) {
    Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(display, window, state, XA_ATOM, 32, PropModeReplace,
                    (unsigned char *)&fullscreen, 1);
    Atom bypass = XInternAtom(display, "_NET_WM_BYPASS_COMPOSITOR", False);
    long one = 1;
    XChangeProperty(display, window, bypass, XA_CARDINAL, 32, PropModeReplace,
                    (unsigned char *)&one, 1);
}

// A window manager may read the state before the demo has set it and write its own over it
// (wlroots does, on the map request, when it took the window on late), so the managed window asks
// again once mapped, as a client message (EWMH: add, from a normal application).
static void send_fullscreen_request(Display *display, Window window) {
    XEvent message = {};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    message.xclient.format = 32;
    message.xclient.data.l[0] = 1;
    message.xclient.data.l[1] = (long)XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    message.xclient.data.l[3] = 1;
    XSendEvent(display, RootWindow(display, GLWin.screen), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &message);
    XFlush(display);
}

static int fullscreen_state_on(Display *display, Window window) {
    Atom type, fullscreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
    int format;
    unsigned long count = 0, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), 0, 64,
                           False, XA_ATOM, &type, &format, &count, &after, &data) != Success)
        return 0;
    int on = 0;
    for (unsigned long i = 0; data && format == 32 && i < count; i++)
        on |= ((Atom *)data)[i] == fullscreen;
    if (data)
        XFree(data);
    return on;
}

// Xorg lists its modes in their configured order, not with the current one first, so the mode
// to come back to is looked up by the current mode line. Another program (a second copy of the
// demo) may have switched the mode already, and restoring must give it back its own.
static int current_mode_index(XF86VidModeModeInfo **modes, int count) {
    int dotclock;
    XF86VidModeModeLine line;
    if (!XF86VidModeGetModeLine(GLWin.display, GLWin.screen, &dotclock, &line))
        return 0;
    if (line.privsize && line.c_private)
        XFree(line.c_private);
    for (int i = 0; i < count; i++) {
        const XF86VidModeModeInfo &m = *modes[i];
        if (m.dotclock == (unsigned)dotclock && m.hdisplay == line.hdisplay &&
            m.hsyncstart == line.hsyncstart && m.hsyncend == line.hsyncend &&
            m.htotal == line.htotal && m.hskew == line.hskew && m.vdisplay == line.vdisplay &&
            m.vsyncstart == line.vsyncstart && m.vsyncend == line.vsyncend &&
            m.vtotal == line.vtotal && m.flags == line.flags)
            return i;
    }
    return 0;
}

static const char *grab_refusal(int status) {
    switch (status) {
    case AlreadyGrabbed:
        return "another program holds it";
    case GrabFrozen:
        return "another program has frozen it";
    case GrabNotViewable:
        return "the window is not on the screen";
    default:
        return "the server refused";
    }
}

// Takes the keyboard and the pointer for the fullscreen window. Another program may hold
// either for a moment (a menu, a screen locker starting), so a refusal is tried again for about
// a second before giving up. Returns 1 with both grabbed; otherwise 0 after one line on
// standard error.
static int grab_input() {
    int keyboard = -1, pointer = -1;
    for (int attempt = 0; attempt < 20; attempt++) {
        if (keyboard != GrabSuccess)
            keyboard = XGrabKeyboard(GLWin.display, GLWin.window, True, GrabModeAsync,
                                     GrabModeAsync, CurrentTime);
        if (pointer != GrabSuccess)
            pointer = XGrabPointer(GLWin.display, GLWin.window, True, ButtonPressMask,
                                   GrabModeAsync, GrabModeAsync, GLWin.window, None, CurrentTime);
        if (keyboard == GrabSuccess && pointer == GrabSuccess)
            return 1;
        usleep(50000);
    }
    if (keyboard != GrabSuccess)
        say_line("Could not grab the keyboard: %s; playing in a window", grab_refusal(keyboard));
    else
        say_line("Could not grab the pointer: %s; playing in a window", grab_refusal(pointer));
    return 0;
}

// What window creation has made so far and not yet handed to GLWin: whatever is still here when
// a step gives up is freed by the destructor, in one place.
struct WindowParts {
    XF86VidModeModeInfo **modes = nullptr;
    int mode_count = 0;
    int best_mode = 0;     // the last mode of the requested size, else 0
    int desktop_index = 0; // the mode current when the list was read
    XVisualInfo *visual = nullptr;
    GLXContext context = nullptr;
    Colormap colormap = None;
    Cursor cursor = None;
    Window window = None;

    ~WindowParts() {
        if (modes)
            XFree(modes);
        if (visual)
            XFree(visual);
        if (window != None)
            XDestroyWindow(GLWin.display, window);
        if (cursor != None)
            XFreeCursor(GLWin.display, cursor);
        if (colormap != None)
            XFreeColormap(GLWin.display, colormap);
        if (context)
            glXDestroyContext(GLWin.display, context);
    }
};

// The first window and one after killGLWindow open a connection; a window switch keeps its own.
static int connect_display() {
    if (xlib.display_open)
        return 1;
    install_x_error_funnel();
    if (!open_display())
        return 0;
    xlib.display_open = 1;
    return 1;
}

// Reads the mode list and the mode current now, the one to come back to.
// Without usable modes the list stays empty and fullscreen keeps the current mode.
static void read_modes(WindowParts &parts, int width, int height) {
    if (!vidmode_available(GLWin.display, GLWin.screen))
        return;
    int major, minor;
    XF86VidModeQueryVersion(GLWin.display, &major, &minor);
    XF86VidModeGetAllModeLines(GLWin.display, GLWin.screen, &parts.mode_count, &parts.modes);
    if (parts.mode_count <= 0 || !parts.modes) {
        parts.mode_count = 0;
        return;
    }
    parts.desktop_index = current_mode_index(parts.modes, parts.mode_count);
    GLWin.desktopMode = *parts.modes[parts.desktop_index];
    for (int i = 0; i < parts.mode_count; i++) {
        if (parts.modes[i]->hdisplay == width && parts.modes[i]->vdisplay == height)
            parts.best_mode = i;
    }
}

static int make_context(WindowParts &parts) {
    parts.visual = choose_demo_visual(GLWin.display, GLWin.screen, &GLWin.doubleBuffer);
    if (!parts.visual) {
        say_line("No GLX visual with RGBA and a depth buffer on this display");
        return 0;
    }
    int major, minor;
    glXQueryVersion(GLWin.display, &major, &minor);
    parts.context = glXCreateContext(GLWin.display, parts.visual, nullptr, True);
    if (!parts.context) {
        say_line("Could not create a GL context");
        return 0;
    }
    return 1;
}

// The colormap for the visual and the invisible cursor: a 1x1 cursor whose only mask bit is
// clear.
static void make_colormap_and_cursor(WindowParts &parts) {
    Window root = RootWindow(GLWin.display, parts.visual->screen);
    parts.colormap = XCreateColormap(GLWin.display, root, parts.visual->visual, AllocNone);
    GLWin.attributes.colormap = parts.colormap;
    Pixmap bitmap = XCreateBitmapFromData(GLWin.display, root, cursor_bits, 1, 1);
    if (bitmap == None) {
        // Without a bitmap the window keeps the default cursor: a cursor or free on None would be
        // an X error.
        say_line("Out of memory, couldn't create PixmapCursor");
    } else {
        XColor black = {};
        parts.cursor = XCreatePixmapCursor(GLWin.display, bitmap, bitmap, &black, &black, 0, 0);
        XFreePixmap(GLWin.display, bitmap);
    }
    GLWin.attributes.cursor = parts.cursor;
    GLWin.attributes.border_pixel = 0;
}

// The part of the screen a window goes on: the monitor the demo is on, or the whole screen with
// one monitor (or without RandR).
struct ScreenArea {
    int x = 0, y = 0;
    unsigned int width = 0, height = 0;
    int monitors = 1;
    Monitor monitor = {};
};

// Where the demo is: the middle of the window it had before a switch, else the pointer.
static void demo_point(int *x, int *y) {
    if (xlib.have_last_centre) {
        *x = xlib.last_centre_x;
        *y = xlib.last_centre_y;
        return;
    }
    Window root, child;
    int window_x, window_y;
    unsigned int buttons;
    *x = *y = 0;
    XQueryPointer(GLWin.display, RootWindow(GLWin.display, GLWin.screen), &root, &child, x, y,
                  &window_x, &window_y, &buttons);
}

static ScreenArea demo_area() {
    ScreenArea area;
    area.width = DisplayWidth(GLWin.display, GLWin.screen);
    area.height = DisplayHeight(GLWin.display, GLWin.screen);
    if (!randr_usable(GLWin.display) && !xlib.randr_line_said) {
        say_line("No RandR 1.3 on this display: fullscreen takes the screen as one monitor");
        xlib.randr_line_said = 1;
    }
    Monitor list[16];
    int count = list_monitors(GLWin.display, GLWin.screen, list, 16);
    if (count <= 1)
        return area;
    int x, y;
    demo_point(&x, &y);
    area.monitors = count;
    area.monitor = list[monitor_at(list, count, x, y)];
    area.x = area.monitor.x;
    area.y = area.monitor.y;
    area.width = area.monitor.width;
    area.height = area.monitor.height;
    return area;
}

// Where the user sees a window on one monitor: the part of the screen the current video mode
// shows, which another copy of the demo may have switched to 640x480 in the top-left corner.
static void shown_by_video_mode(ScreenArea &area) {
    int dotclock, x = 0, y = 0;
    XF86VidModeModeLine line;
    if (area.monitors > 1 || !xlib.vidmode_usable ||
        !XF86VidModeGetModeLine(GLWin.display, GLWin.screen, &dotclock, &line))
        return;
    if (line.privsize && line.c_private)
        XFree(line.c_private);
    XF86VidModeGetViewPort(GLWin.display, GLWin.screen, &x, &y);
    area.x = x;
    area.y = y;
    area.width = line.hdisplay;
    area.height = line.vdisplay;
}

// The three kinds of window: the override-redirect one of a switched (or covered) screen, the
// managed one that asks the window manager for fullscreen in the desktop's mode, and the
// ordinary managed window.
enum WindowKind { SWITCHED_FULLSCREEN, KEPT_MODE_FULLSCREEN, MANAGED_WINDOW };

// A managed window whose place the user would not see unless given one (the area is not the
// whole screen) asks for the middle of the area; elsewhere the window manager places it.
static void place_in(Window window, const ScreenArea &area, unsigned int width,
                     unsigned int height) {
    if (area.x == 0 && area.y == 0 &&
        area.width == (unsigned)DisplayWidth(GLWin.display, GLWin.screen) &&
        area.height == (unsigned)DisplayHeight(GLWin.display, GLWin.screen))
        return;
    XSizeHints hints = {};
    hints.flags = USPosition | PPosition;
    hints.x = area.x + (width < area.width ? (int)(area.width - width) / 2 : 0);
    hints.y = area.y + (height < area.height ? (int)(area.height - height) / 2 : 0);
    XMoveWindow(GLWin.display, window, hints.x, hints.y);
    XSetWMNormalHints(GLWin.display, window, &hints);
}

static void make_window(WindowParts &parts, WindowKind kind, const ScreenArea &area,
                        unsigned int width, unsigned int height, const char *title) {
    Window root = RootWindow(GLWin.display, parts.visual->screen);
    unsigned long mask = CWBorderPixel | CWEventMask | CWColormap;
    if (kind != MANAGED_WINDOW)
        mask |= CWCursor;
    GLWin.attributes.override_redirect = kind == SWITCHED_FULLSCREEN;
    if (kind == SWITCHED_FULLSCREEN)
        mask |= CWOverrideRedirect;
    GLWin.attributes.event_mask = event_mask;
    int x = kind == MANAGED_WINDOW ? 0 : area.x, y = kind == MANAGED_WINDOW ? 0 : area.y;
    parts.window = XCreateWindow(GLWin.display, root, x, y, width, height, 0, parts.visual->depth,
                                 InputOutput, parts.visual->visual, mask, &GLWin.attributes);
    set_window_manners(GLWin.display, parts.window, title, kind != SWITCHED_FULLSCREEN);
    // Also on the override-redirect window, which no window manager reads: a compositor leaves
    // it unredirected, and pagers and rules see what it is.
    if (kind != MANAGED_WINDOW)
        ask_for_fullscreen(GLWin.display, parts.window);
    else
        place_in(parts.window, area, width, height);
}

static void switch_to_desktop_mode() {
    if (xlib.crtc_switched) {
        x_trap_begin(GLWin.display);
        restore_crtc(GLWin.display, GLWin.screen, xlib.crtc_before);
        if (x_trap_end(GLWin.display))
            say_line("Could not put back the mode of %s: RandR refused", xlib.crtc_name);
        xlib.crtc_switched = 0;
    }
    if (!xlib.mode_switched)
        return;
    XF86VidModeSwitchToMode(GLWin.display, GLWin.screen, &GLWin.desktopMode);
    XF86VidModeSetViewPort(GLWin.display, GLWin.screen, 0, 0);
    xlib.mode_switched = 0;
}

static const char *crtc_refusal(CrtcSwitch result) {
    switch (result) {
    case CRTC_NO_SUCH_MODE:
        return "it has no mode of that size";
    case CRTC_NO_EFFECT:
        return "the switch did not take";
    case CRTC_SWITCHED:
        return "it is in a mode of that size already";
    default:
        return "RandR refused the switch";
    }
}

// Several monitors: a VidMode switch changes all of them or, as on most servers, none, so the
// monitor the demo is on is switched alone through its CRTC. Where it cannot be, the window
// covers it in its own mode. One line says which, for the first fullscreen window.
static void switch_one_monitor(ScreenArea &area, int width, int height) {
    Monitor &m = area.monitor;
    CrtcSwitch result = CRTC_SWITCHED;
    int switched = 0;
    if (m.width != (unsigned)width || m.height != (unsigned)height) {
        x_trap_begin(GLWin.display);
        int known = crtc_setting(GLWin.display, GLWin.screen, m.crtc, &xlib.crtc_before);
        if (known && desktop_crtc_hook)
            desktop_crtc_hook(GLWin.screen, &xlib.crtc_before);
        result =
            known ? switch_monitor(GLWin.display, GLWin.screen, &m, width, height) : CRTC_REFUSED;
        if (x_trap_end(GLWin.display) && result == CRTC_SWITCHED)
            result = CRTC_NO_EFFECT;
        switched = result == CRTC_SWITCHED;
        // Whatever came of it, the CRTC is put back as it was.
        xlib.crtc_switched = known;
        snprintf(xlib.crtc_name, sizeof xlib.crtc_name, "%s", m.name);
    }
    if (!xlib.monitor_line_said) {
        if (switched)
            say_line("%d monitors: fullscreen switches %s alone to %dx%d through RandR",
                     area.monitors, m.name, width, height);
        else
            say_line("%d monitors: fullscreen covers %s in its own %ux%u mode, since %s",
                     area.monitors, m.name, m.width, m.height, crtc_refusal(result));
        xlib.monitor_line_said = 1;
    }
    area.width = m.width;
    area.height = m.height;
}

// One monitor: the VidMode switch, read back, since a server may take it and show nothing of it.
static void switch_video_mode(WindowParts &parts, ScreenArea &area) {
    XF86VidModeModeInfo *mode = parts.modes[parts.best_mode];
    // Only a switch away from the mode found is told: a copy that finds another copy's
    // 640x480 leaves nothing of the desktop's to put back.
    if (desktop_mode_hook && parts.best_mode != parts.desktop_index)
        desktop_mode_hook(GLWin.screen, &GLWin.desktopMode);
    XF86VidModeSwitchToMode(GLWin.display, GLWin.screen, mode);
    XF86VidModeSetViewPort(GLWin.display, GLWin.screen, 0, 0);
    xlib.mode_switched = 1;
    ScreenArea shown = area;
    shown_by_video_mode(shown);
    if (shown.width == mode->hdisplay && shown.height == mode->vdisplay) {
        area.width = mode->hdisplay;
        area.height = mode->vdisplay;
    } else if (!xlib.vidmode_line_said) {
        say_line("The XFree86-VidMode switch to %dx%d did not take: fullscreen covers the "
                 "screen in its own mode",
                 mode->hdisplay, mode->vdisplay);
        xlib.vidmode_line_said = 1;
    }
}

// Fullscreen over a switched mode: the switch, then the window covering the mode (or the
// screen or monitor, where nothing could be switched), the pointer warped into it, and the
// grabs. Returns 0 with the mode switched back and the window destroyed when the grabs are
// refused.
static int show_switched_fullscreen(WindowParts &parts, ScreenArea &area, int width, int height,
                                    const char *title) {
    if (area.monitors > 1)
        switch_one_monitor(area, width, height);
    else if (parts.mode_count)
        switch_video_mode(parts, area);
    make_window(parts, SWITCHED_FULLSCREEN, area, area.width, area.height, title);
    GLWin.window = parts.window;
    XWarpPointer(GLWin.display, None, parts.window, 0, 0, 0, 0, 0, 0);
    XMapRaised(GLWin.display, parts.window);
    if (grab_input())
        return 1;
    switch_to_desktop_mode();
    XDestroyWindow(GLWin.display, parts.window);
    parts.window = None;
    return 0;
}

// Everything of a window up to the point where it is on the screen with its context: returns 1
// with GLWin holding them, 0 (after one line) with all of it freed again but the connection.
static int build_window(const char *title, int width, int height, int fullscreen) {
    WindowParts parts;
    ScreenArea area = demo_area();
    // Several monitors: the video modes are the monitors' own, through RandR.
    if (area.monitors <= 1)
        read_modes(parts, width, height);
    if (!make_context(parts))
        return 0;
    make_colormap_and_cursor(parts);
    // The pictures decode while the display and the GL driver come up. A termination request
    // that comes while they still do ends the wait, with nothing switched yet.
    if (!wait_for_pictures(&xlib.exit_requested))
        return 0;

    // Fullscreen in the desktop's own mode is a managed window that the window manager makes
    // fullscreen; it takes no grabs, so the window manager can still close it.
    int keep_mode = fullscreen && (xlib.keep_mode_asked || on_xwayland(GLWin.display));
    if (fullscreen && !keep_mode && !show_switched_fullscreen(parts, area, width, height, title)) {
        // Without the grabs an override-redirect window would take keys from no one and could
        // not be closed; a managed window in the desktop's mode can, on the same connection.
        GLWin.fullscreen = fullscreen = 0;
    }
    if (keep_mode) {
        // Sized to the screen or monitor, so that it covers it even with no window manager to
        // do so.
        make_window(parts, KEPT_MODE_FULLSCREEN, area, area.width, area.height, title);
        XMapRaised(GLWin.display, parts.window);
    } else if (!fullscreen) {
        shown_by_video_mode(area);
        make_window(parts, MANAGED_WINDOW, area, width, height, title);
        XMapRaised(GLWin.display, parts.window);
    }
    xlib.have_last_centre = 0;

    // Everything made is GLWin's from here on.
    GLWin.window = parts.window;
    GLWin.context = parts.context;
    parts.window = None;
    parts.context = nullptr;
    parts.colormap = None;
    parts.cursor = None;
    return 1;
}

int createGLWindow(const char *title, int width, int height, int fullscreen) {
    GLWin.fullscreen = fullscreen;
    xlib.fullscreen_check_ns = 0;
    int opened_here = !xlib.display_open;
    if (!connect_display())
        return 0;
    GLWin.screen = DefaultScreen(GLWin.display);
    if (!build_window(title, width, height, fullscreen)) {
        if (opened_here) {
            XCloseDisplay(GLWin.display);
            xlib.display_open = 0;
        }
        return 0;
    }
    suspend_screen_saver();

    Window root;
    unsigned int border;
    glXMakeCurrent(GLWin.display, GLWin.window, GLWin.context);
    set_swap_interval(xlib.unlimited_frames ? 0 : 1);
    XGetGeometry(GLWin.display, GLWin.window, &root, &GLWin.x, &GLWin.y, &GLWin.width,
                 &GLWin.height, &border, &GLWin.depth);
    // The window's frames: swapped on it, letterboxed in fullscreen.
    FrameDriver driver = frame_driver();
    driver.present = swapGLWindow;
    driver.width = GLWin.width;
    driver.height = GLWin.height;
    driver.letterbox = GLWin.fullscreen;
    use_frame_driver(driver);
    if (glXIsDirect(GLWin.display, GLWin.context))
        initGL();
    return 1;
}

// What the window switch and the shut-down both undo first: the context, then the video mode.
static void release_context_and_mode() {
    if (GLWin.context) {
        if (!glXMakeCurrent(GLWin.display, None, nullptr))
            printf("Could not release drawing context.\n");
        glXDestroyContext(GLWin.display, GLWin.context);
        GLWin.context = nullptr;
    }
    switch_to_desktop_mode();
}

void killGLWindow() {
    if (!xlib.display_open)
        return;
    release_context_and_mode();
    resume_screen_saver();
    XCloseDisplay(GLWin.display);
    xlib.display_open = 0;
}

// The F12 switch: the window and its context go, and createGLWindow makes the pair for the other
// mode. The connection stays: closing it also tore down the GL driver's screen, which the next
// window then built again, and that was most of a switch's stall (a bare context cycle took 37 to
// 87 ms that way, 15 to 24 ms on a kept connection). What closing it released goes here one by
// one: the window with its grabs, its colormap and cursor, and the events still queued for it.
static int switch_window(const char *title, int width, int height) {
    Window child;
    xlib.have_last_centre = XTranslateCoordinates(
        GLWin.display, GLWin.window, RootWindow(GLWin.display, GLWin.screen), (int)GLWin.width / 2,
        (int)GLWin.height / 2, &xlib.last_centre_x, &xlib.last_centre_y, &child);
    release_context_and_mode();
    XDestroyWindow(GLWin.display, GLWin.window);
    XFreeColormap(GLWin.display, GLWin.attributes.colormap);
    if (GLWin.attributes.cursor != None)
        XFreeCursor(GLWin.display, GLWin.attributes.cursor);
    XSync(GLWin.display, True);
    GLWin.fullscreen = !GLWin.fullscreen;
    return createGLWindow(title, width, height, GLWin.fullscreen);
}

void swapGLWindow() {
    glXSwapBuffers(GLWin.display, GLWin.window);
}

// A switch frees the old context's buffers and textures, and the new context allocates its own.
// glibc keeps freed pages that lie below chunks still in use (the driver keeps a few small ones
// from every context), so without this the render process grew by megabytes over a few switches.
static void give_back_freed_memory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// The close test looks only at the first letter of the message type's name. Any client can send
// a type that names no atom, and that must not end the demo, so the lookup is trapped.
static int is_close_message(const XClientMessageEvent &message) {
    x_trap_begin(GLWin.display);
    char *name = XGetAtomName(GLWin.display, message.message_type);
    int failed = x_trap_end(GLWin.display);
    int close = !failed && name && name[0] == 'W';
    if (name)
        XFree(name);
    return close;
}

// Frame pacing: at most one frame per display refresh. Where GLX lists a swap-control extension
// the swap waits for the refresh; where none is listed, or where the swaps turn out not to wait
// (Xvfb, the dummy driver, some remote servers), the loop sleeps to the next 1/60 s instead, on a
// monotonic xlib.deadline so that the rate does not drift.
static const long long frame_ns = 1000000000LL / 60;

static void say_pacing(const char *line) {
    if (!xlib.pacing_said)
        say_line("%s", line);
    xlib.pacing_said = 1;
}

static int glx_lists(const char *name) {
    return extension_listed(glXQueryExtensionsString(GLWin.display, GLWin.screen), name);
}

// Asks the new context's swaps to wait for one refresh (or for none with --unlimited) through the
// first swap-control extension GLX lists; a function pointer alone proves nothing.
static void set_swap_interval(int interval) {
    typedef void (*ext_fn)(Display *, GLXDrawable, int);
    typedef int (*mesa_sgi_fn)(int);
    xlib.swap_paces = 0;
    xlib.timed_swaps = 0;
    if (glx_lists("GLX_EXT_swap_control")) {
        ext_fn f = (ext_fn)glXGetProcAddressARB((const GLubyte *)"glXSwapIntervalEXT");
        if (f) {
            f(GLWin.display, GLWin.window, interval);
            xlib.swap_paces = interval > 0;
        }
    } else if (glx_lists("GLX_MESA_swap_control")) {
        mesa_sgi_fn f = (mesa_sgi_fn)glXGetProcAddressARB((const GLubyte *)"glXSwapIntervalMESA");
        xlib.swap_paces = f && f(interval) == 0 && interval > 0;
    } else if (glx_lists("GLX_SGI_swap_control") && interval > 0) {
        mesa_sgi_fn f = (mesa_sgi_fn)glXGetProcAddressARB((const GLubyte *)"glXSwapIntervalSGI");
        xlib.swap_paces = f && f(interval) == 0;
    }
    if (xlib.swaps_checked == 2)
        xlib.swap_paces = 0;
    if (!xlib.swap_paces && interval > 0 && xlib.swaps_checked != 2)
        say_pacing("No GLX swap control: frames are paced to 60 a second by sleeping");
}

// Called after every frame of the loop.
static void pace_frame() {
    if (xlib.unlimited_frames)
        return;
    long long now = monotonic_ns();
    if (xlib.swap_paces) {
        // Thirty swaps in well under a refresh each: the extension is listed but does nothing.
        if (xlib.timed_swaps == 0)
            xlib.first_swap = now;
        if (++xlib.timed_swaps < 31 || xlib.swaps_checked)
            return;
        if (now - xlib.first_swap >= 30 * 4000000LL) {
            xlib.swaps_checked = 1;
            return;
        }
        xlib.swaps_checked = 2;
        xlib.swap_paces = 0;
        say_pacing("GLX swap control has no effect here: frames are paced to 60 a second by "
                   "sleeping");
        xlib.deadline = now;
    }
    xlib.deadline += frame_ns;
    // Behind by more than a frame (a slow frame, a window switch): start counting from now.
    if (xlib.deadline < now - frame_ns)
        xlib.deadline = now;
    struct timespec ts = {(time_t)(xlib.deadline / 1000000000LL),
                          (long)(xlib.deadline % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR &&
           !xlib.exit_requested)
        ;
}

void set_window_title(const char *title) {
    XStoreName(GLWin.display, GLWin.window, title);
    XChangeProperty(GLWin.display, GLWin.window, XInternAtom(GLWin.display, "_NET_WM_NAME", False),
                    XInternAtom(GLWin.display, "UTF8_STRING", False), 8, PropModeReplace,
                    (const unsigned char *)title, (int)strlen(title));
}

// Waits in the X connection for the next event, a signal or `timeout_ms`, whichever comes first:
// the loop's sleep while the picture holds still.
static void wait_for_events(int timeout_ms) {
    if (XPending(GLWin.display) > 0)
        return;
    struct pollfd p = {ConnectionNumber(GLWin.display), POLLIN, 0};
    poll(&p, 1, timeout_ms);
}

// How often the loop looks at the clock while the picture holds still, so that a clock that
// jumps (a loop back, a seek) is seen within this.
static const int hold_check_ms = 100;

// What the loop keeps from one pass to the next.
struct LoopPass {
    int done = 0;
    // Whether the window needs a frame whatever the clock says: a new window and context, a new
    // size. Exposure draws at once, in the drain.
    int redraw = 1;
    double drawn_ms = 0; // the clock of the last frame drawn
    int taken_away = 0;  // the fullscreen window was unmapped or reparented by another client
    int let_go = 0;      // the kept-mode fullscreen window was unmapped, nobody to map it again
};

// Another client may unmap the override-redirect fullscreen window or reparent it into a window
// of its own; the demo would go on unseen, and with the window the grabs are gone, so Escape would
// no longer reach it. The window goes back on the root where it was, mapped and raised, and the
// grabs are taken again; where they cannot be, the loop ends and the mode goes back.
static void take_back_fullscreen(LoopPass &pass) {
    Window root = RootWindow(GLWin.display, GLWin.screen), top, parent, *children = nullptr;
    unsigned int count;
    if (!XQueryTree(GLWin.display, GLWin.window, &top, &parent, &children, &count))
        return;
    if (children)
        XFree(children);
    if (parent != root)
        XReparentWindow(GLWin.display, GLWin.window, root, GLWin.x, GLWin.y);
    XMapRaised(GLWin.display, GLWin.window);
    XWarpPointer(GLWin.display, None, GLWin.window, 0, 0, 0, 0, 0, 0);
    if (grab_input()) {
        pass.redraw = 1;
        return;
    }
    say_line("The fullscreen window was taken away and its grabs could not be had again: the "
             "demo ends");
    pass.done = 1;
}

static int window_manager_runs() {
    char selection[16];
    snprintf(selection, sizeof selection, "WM_S%d", GLWin.screen);
    return XGetSelectionOwner(GLWin.display, XInternAtom(GLWin.display, selection, False)) != None;
}

// The structure events of the window: only those of a fullscreen window that another client
// takes away call for anything. One that destroys it leaves the next frame an X error, which
// ends the demo through the funnel with the mode put back. The kept-mode window is the window
// manager's to unmap (to iconify it): it is mapped again only with no window manager, or once
// the window manager has let it go, back on the root.
static void handle_structure(const XEvent &e, LoopPass &pass) {
    if (!GLWin.fullscreen)
        return;
    Window root = RootWindow(GLWin.display, GLWin.screen);
    int unmapped = e.type == UnmapNotify && e.xunmap.window == GLWin.window;
    int reparented = e.type == ReparentNotify && e.xreparent.window == GLWin.window;
    if (GLWin.attributes.override_redirect) {
        if (unmapped || (reparented && e.xreparent.parent != root))
            pass.taken_away = 1;
    } else if ((unmapped && !window_manager_runs()) || (reparented && e.xreparent.parent == root)) {
        pass.let_go = 1;
    }
}

// A window manager that lets a window go takes its state away with it: the fullscreen request
// goes on again before the map.
static void map_again_if_unmapped() {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(GLWin.display, GLWin.window, &attributes) ||
        attributes.map_state != IsUnmapped)
        return;
    ask_for_fullscreen(GLWin.display, GLWin.window);
    XMapRaised(GLWin.display, GLWin.window);
}

// How long after the map a window manager that got the request has put the state on,
// even on a loaded machine; one that has not by then is asked once more. Asked only that once,
// so that a user who takes fullscreen away through the window manager later keeps it so.
static const long long fullscreen_check_delay_ns = 3000000000LL;

static void ask_again_when_mapped() {
    send_fullscreen_request(GLWin.display, GLWin.window);
    xlib.fullscreen_check_ns = monotonic_ns() + fullscreen_check_delay_ns;
}

static void check_fullscreen_taken() {
    if (!xlib.fullscreen_check_ns || monotonic_ns() < xlib.fullscreen_check_ns)
        return;
    xlib.fullscreen_check_ns = 0;
    if (!fullscreen_state_on(GLWin.display, GLWin.window))
        send_fullscreen_request(GLWin.display, GLWin.window);
}

static void handle_configure(const XConfigureEvent &configure, LoopPass &pass) {
    if ((unsigned int)configure.width == GLWin.width &&
        (unsigned int)configure.height == GLWin.height)
        return;
    GLWin.width = configure.width;
    GLWin.height = configure.height;
    printf("Resize event\n");
    resizeGLScene(configure.width, configure.height);
    pass.redraw = 1;
}

// Returns 0 when a window switch left no window to draw into.
static int handle_key(XKeyEvent &key_event, LoopPass &pass, const char *title, int width,
                      int height) {
    KeySym key = XLookupKeysym(&key_event, 0);
    if (key == XK_Escape)
        pass.done = 1;
    if (key == XK_F12) {
        if (!switch_window(title, width, height))
            return 0;
        give_back_freed_memory();
        pass.redraw = 1;
    }
    if (key != XK_Escape && key != XK_F12 && loop_key_hook)
        loop_key_hook(key);
    return 1;
}

// Handles every event queued; 0 when the loop has no window left.
static int drain_events(LoopPass &pass, const char *title, int width, int height) {
    while (XPending(GLWin.display) > 0) {
        XNextEvent(GLWin.display, &event);
        switch (event.type) {
        case Expose:
            if (event.xexpose.count == 0) {
                drawGLScene();
                pass.drawn_ms = t_time;
            }
            break;
        case ConfigureNotify:
            handle_configure(event.xconfigure, pass);
            break;
        case KeyPress:
            if (!handle_key(event.xkey, pass, title, width, height))
                return 0;
            break;
        case MapNotify:
            // At once: a window switch later in the same drain makes another window GLWin's.
            if (event.xmap.window == GLWin.window && GLWin.fullscreen &&
                !GLWin.attributes.override_redirect)
                ask_again_when_mapped();
            break;
        case UnmapNotify:
        case ReparentNotify:
            handle_structure(event, pass);
            break;
        case ClientMessage:
            if (answer_ping(event.xclient))
                break;
            if (is_close_message(event.xclient)) {
                printf("Exiting sanely...\n");
                pass.done = 1;
            }
            break;
        default:
            break;
        }
    }
    return 1;
}

void glMainLoop(const char *title, int width, int height) {
    LoopPass pass;
    while (!pass.done) {
        if (!drain_events(pass, title, width, height))
            return;
        if (pass.taken_away && !pass.done)
            take_back_fullscreen(pass);
        if (pass.let_go && !pass.done)
            map_again_if_unmapped();
        check_fullscreen_taken();
        pass.taken_away = pass.let_go = 0;
        if (xlib.exit_requested)
            pass.done = 1;
        if (loop_frame_hook)
            loop_frame_hook();
        keep_screen_saver_off();
        // Once the scene holds a still picture, drawing it again would show the same pixels: the
        // loop sleeps in the connection until the window needs a frame or the clock moves on.
        // A driver with a frame hook of its own (the preview, which reloads pictures) may change
        // what a frame shows behind the clock's back, so it gets every frame.
        if (pass.done || pass.redraw || loop_frame_hook ||
            scene_frame_changes(pass.drawn_ms, getTime())) {
            drawGLScene();
            pass.drawn_ms = t_time;
            pass.redraw = 0;
            pace_frame();
        } else {
            wait_for_events(hold_check_ms);
        }
    }
}
