// SPDX-License-Identifier: MIT
#include "demo.h"
#include "main.h"
#include "png_read.h"
#include "png_write.h"
#include "proc.h"
#include "xserver.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/xf86vmode.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PLOVIKA_BINARY
// Runs the demo as a child process for the tests and watches it from outside. A test makes a
// working directory, passes it to start_demo() and keeps the Demo it returns, whose pid, exit
// statuses and render process the waiting, finding and killing functions read and fill in. Other
// helpers read /proc to tell whether a process sleeps, waits or holds a file open. The rest talk
// to the X server over a connection of the test's own: they find windows, read their properties
// and pixels, probe grabs, and send keys and messages.
#define PLOVIKA_BINARY "plovika"
#endif
#ifndef PLOVIKA_DEMO_DIR
#define PLOVIKA_DEMO_DIR "demo"
#endif

// With `assets`, the directory gets links to the demo's pictures and tune rather than copies. A
// link that fails is reported on stderr, and the directory is returned all the same.
std::string make_workdir(bool assets) {
    std::string dir = scratch_dir("run");
    if (assets) {
        std::string pics = std::string(PLOVIKA_DEMO_DIR) + "/pictures";
        std::string tune = std::string(PLOVIKA_DEMO_DIR) + "/yo.ogg";
        if (symlink(pics.c_str(), (dir + "/pictures").c_str()) != 0 ||
            symlink(tune.c_str(), (dir + "/yo.ogg").c_str()) != 0)
            perror("symlink");
    }
    return dir;
}

// A small opaque RGB picture; what it shows does not matter to the tests that use it.
static bool write_picture(const std::string &path, int width, int height) {
    std::vector<unsigned char> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            unsigned char *p = &rgb[(size_t(y) * width + x) * 3];
            // Red grows with x and green with y: at width 16, x = 8 gives 8 * 255 / 16 = 127.
            // Dividing by the width keeps the value below 255.
            p[0] = (unsigned char)(x * 255 / width);
            p[1] = (unsigned char)(y * 255 / height);
            p[2] = 128;
        }
    }
    return write_png(path, width, height, 3, rgb.data());
}

// Read-write so that the open does not wait for a reader; close-on-exec so that the demo's
// processes never hold this end themselves.
static int make_held_pipe(const std::string &path) {
    mkfifo(path.c_str(), 0644);
    return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

// The tune is a pipe whose write end stays open in *tune_fd, so a reader of yo.ogg waits for data
// and sees no end of file until the caller closes that descriptor. *picture_fd is set only when
// the list of pictures holds pictures/error.png, and both descriptors are the caller's to close.
std::string make_waiting_workdir(int *tune_fd, int *picture_fd) {
    std::string dir = make_workdir(false);
    mkdir((dir + "/pictures").c_str(), 0755);
    for (int i = 0; i < picture_count; i++) {
        std::string path = dir + "/" + pictures[i].path;
        write_picture(path, 16, 8);
        // The demo takes only regular files as pictures: the pipe beside this one holds its
        // open through the preloaded hold_open library.
        if (picture_fd && std::string(pictures[i].path) == "pictures/error.png")
            *picture_fd = make_held_pipe(path + ".hold");
    }
    *tune_fd = make_held_pipe(dir + "/yo.ogg");
    return dir;
}

// Goes through a file because write_png() writes to a path. An empty string means that the picture
// could not be written.
static std::string picture_bytes() {
    ScratchDir scratch("picture");
    std::string path = scratch.path + "/picture.png";
    return write_picture(path, 16, 8) ? read_file(path) : "";
}

// Takes over the descriptor and closes it whether or not the write succeeded: the close lets the
// reader see the end of the picture once no other writer is left.
bool feed_picture(int picture_fd) {
    std::string bytes = picture_bytes();
    // A small picture fits in the pipe's buffer, so this write does not wait for the reader.
    bool ok =
        !bytes.empty() && write(picture_fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    close(picture_fd);
    return ok;
}

bool serve_picture(const std::string &path, double seconds) {
    int fd = -1;
    // Opening a pipe's write end without waiting fails until there is a reader.
    wait_until(
        [&] {
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        },
        seconds);
    if (fd < 0)
        return false;
    // Back to waiting writes, so that the single write in feed_picture() delivers the whole
    // picture instead of stopping short at a full pipe.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return feed_picture(fd);
}

Demo start_demo(const std::string &display, const std::string &workdir,
                const std::vector<std::string> &env, const std::vector<std::string> &command) {
    Demo demo;
    demo.workdir = workdir;
    demo.out_path = workdir + "/stdout.txt";
    demo.err_path = workdir + "/stderr.txt";
    // Orphaned descendants are now handed to this process instead of init, which lets
    // demo_group_alive() reap the render process after its parent has ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    ProcSpec cmd;
    cmd.argv = command.empty() ? std::vector<std::string>{PLOVIKA_BINARY} : command;
    cmd.env = env;
    cmd.env.push_back("DISPLAY=" + display);
    cmd.dir = workdir;
    cmd.out_path = demo.out_path;
    cmd.err_path = demo.err_path;
    // The demo signals its whole group when it ends.
    cmd.new_group = true;
    pid_t child = spawn(cmd);
    // The pid serves as the group's id as well: the functions below pass -demo.pid to kill() and
    // waitpid() to reach the leader and its children together.
    demo.pid = child;
    return demo;
}

bool wait_demo(Demo &demo, double seconds) {
    // A status of -1 stands for a demo not yet reaped. A child can be reaped only once, so the
    // status is kept and later calls answer from it.
    if (demo.status != -1)
        return true;
    return wait_until(
        [&] {
            int st;
            if (waitpid(demo.pid, &st, WNOHANG) == demo.pid) {
                demo.status = st;
                return true;
            }
            return false;
        },
        seconds);
}

// Writes through the const reference on purpose: reaping a child uses up its status, so what is
// collected here must be stored in the Demo or wait_demo() would never see it.
bool demo_group_alive(const Demo &demo) {
    if (demo.pid <= 0)
        return false;
    // Reap whatever of the group has ended (the leader, and the render process once it has been
    // handed to us as an orphan) so that a zombie does not count as alive.
    Demo &d = const_cast<Demo &>(demo);
    int st;
    pid_t p;
    // A negative pid asks for any child in that group, and WNOHANG ends the loop with 0 while the
    // rest still run, or with -1 when no such child is left.
    while ((p = waitpid(-demo.pid, &st, WNOHANG)) > 0) {
        if (p == demo.pid) {
            d.status = st;
        } else {
            d.render_pid = p;
            d.render_status = st;
        }
    }
    // Asks for the leader by its own pid too, which finds it even if it is not in the group named
    // after it.
    if (d.status == -1 && waitpid(demo.pid, &st, WNOHANG) == demo.pid)
        d.status = st;
    // Signal 0 sends nothing and only checks for a receiver. ESRCH means that the group is empty;
    // another error, such as EPERM, still means that somebody is in it.
    return kill(-demo.pid, 0) == 0 || errno != ESRCH;
}

bool wait_group_gone(const Demo &demo, double seconds) {
    return wait_until([&] { return !demo_group_alive(demo); }, seconds);
}

void kill_demo(Demo &demo) {
    if (demo.pid <= 0)
        return;
    kill(-demo.pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait without a time limit ends soon. The leader's status
    // is stored here, and wait_group_gone() then reaps the others for up to five seconds.
    if (demo.status == -1)
        waitpid(demo.pid, &demo.status, 0);
    wait_group_gone(demo, 5);
}

// The state letter and process group from /proc/<p>/stat; false if there is no such process.
static bool read_stat(pid_t p, char *state, pid_t *pgrp) {
    std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
    // The command name in parentheses may hold spaces; the fields after it are plain.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    // From "12 (my app) S 1 12 ..." the scan starts after the last parenthesis and reads state S,
    // parent 1 and group 12. Searching from the end matters because the name may itself hold a
    // parenthesis.
    int ppid, group;
    if (sscanf(stat.c_str() + close + 1, " %c %d %d", state, &ppid, &group) != 3)
        return false;
    *pgrp = group;
    return true;
}

// A process that has gone gives -1, which matches no demo's group, so a scan of /proc may lose
// entries midway without harm.
static pid_t process_group_of(pid_t p) {
    char state;
    pid_t pgrp;
    return read_stat(p, &state, &pgrp) ? pgrp : -1;
}

char process_state(pid_t p) {
    char state;
    pid_t pgrp;
    return read_stat(p, &state, &pgrp) ? state : 0;
}

// The pid is remembered in the Demo, so later calls return it without a search, even after the
// process has ended. demo_group_alive() may also have filled it in.
pid_t find_render_process(Demo &demo, double seconds) {
    if (demo.render_pid > 0)
        return demo.render_pid;
    wait_until(
        [&] {
            DIR *dir = opendir("/proc");
            if (!dir)
                return false;
            while (struct dirent *e = readdir(dir)) {
                // Names in /proc that are not numbers, such as "self", become 0 here and are
                // passed over.
                pid_t p = atoi(e->d_name);
                if (p > 0 && p != demo.pid && process_group_of(p) == demo.pid) {
                    demo.render_pid = p;
                    break;
                }
            }
            closedir(dir);
            return demo.render_pid > 0;
        },
        seconds);
    return demo.render_pid;
}

// Compares the link targets in /proc/<p>/fd as plain text, so `path` must be the absolute path
// with its symlinks resolved, as the kernel reports it.
bool process_has_open(pid_t p, const std::string &path) {
    std::string fds = "/proc/" + std::to_string(p) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (struct dirent *e = readdir(dir)) {
        char target[4096];
        // readlink() adds no terminating zero, so one byte is kept free for the one set below.
        ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            found = found || path == target;
        }
    }
    closedir(dir);
    return found;
}

// Empty lines are dropped here but kept by sorted_lines(): "a\n\nb" gives two lines here and three
// there.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Makes outputs comparable when the order of their lines may vary. Repeated lines stay, so their
// number still counts in a comparison.
std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

const char kPacing[] = "No GLX swap control: frames are paced to 60 a second by sleeping\n";

// Counts matches that do not overlap: "aa" occurs once in "aaa", since the search goes on after
// the whole match. The needle must not be empty, or the position would never advance.
int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

// The exit code is returned only for a command that ended by itself; one killed by a signal gives
// -1, as does a status of -1.
int run_command(const std::string &display, const std::vector<std::string> &argv, double seconds) {
    RunResult r = run(argv, {"DISPLAY=" + display}, seconds);
    return WIFEXITED(r.status) && r.status != -1 ? WEXITSTATUS(r.status) : -1;
}

// Xlib's default handler ends the program on a protocol error. Windows may vanish between being
// found and being asked about, and with this handler such a request just fails and its caller
// carries on.
static int ignore_x_error(Display *, XErrorEvent *) {
    return 0;
}

Display *open_display(const std::string &name) {
    // The handler belongs to the whole process, not to one connection, so it also covers displays
    // opened earlier.
    XSetErrorHandler(ignore_x_error);
    return XOpenDisplay(name.c_str());
}

// The window a window manager names in the root's _NET_SUPPORTING_WM_CHECK: openbox keeps it
// mapped, override-redirect and off the screen.
static Window wm_check_window(Display *d) {
    // True asks for the atom only if it exists already. If nobody has ever named it, no window
    // manager has set the property.
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None)
        return None;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char *data = nullptr;
    Window w = None;
    if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                           &n, &after, &data) == Success &&
        data) {
        // Xlib hands over 32-bit items as longs, which is the size of Window, so the item can be
        // read as one directly.
        if (type == XA_WINDOW && format == 32 && n == 1)
            w = *(Window *)data;
        XFree(data);
    }
    return w;
}

Window find_override_window(Display *d) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    Window found = None;
    Window wm_own = wm_check_window(d);
    if (!XQueryTree(d, root, &root, &parent, &children, &n))
        return None;
    // XQueryTree() lists children from bottom to top and the loop does not stop at a match, so the
    // topmost fitting window wins. The window manager's own is left out because it fits the test
    // too.
    for (unsigned int i = 0; i < n; i++) {
        XWindowAttributes wa;
        if (children[i] != wm_own && XGetWindowAttributes(d, children[i], &wa) &&
            wa.map_state == IsViewable && wa.override_redirect)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

// The first window at or below `w`, depth first, that `matches`.
static Window find_below(Display *d, Window w, const std::function<bool(Window)> &matches) {
    if (matches(w))
        return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    Window found = None;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        // The search ends with the first match, so with several fitting windows the lowest sibling
        // in the stacking order, or something inside it, is returned.
        for (unsigned int i = 0; i < n && found == None; i++)
            found = find_below(d, children[i], matches);
        if (children)
            XFree(children);
    }
    return found;
}

Window find_named_window(Display *d, const char *name) {
    return find_below(d, DefaultRootWindow(d), [&](Window w) {
        char *wm_name = nullptr;
        XWindowAttributes wa;
        // The fullscreen window carries the name too, but it is no managed window.
        bool override = XGetWindowAttributes(d, w, &wa) && wa.override_redirect;
        if (override || !XFetchName(d, w, &wm_name) || !wm_name)
            return false;
        bool match = strcmp(wm_name, name) == 0;
        XFree(wm_name);
        return match;
    });
}

Window find_class_window(Display *d, const char *res_name) {
    // Both strings of the hint are allocated by Xlib and must be freed here, whether or not the
    // name matches.
    return find_below(d, DefaultRootWindow(d), [&](Window w) {
        XClassHint hint = {};
        if (!XGetClassHint(d, w, &hint))
            return false;
        bool match = hint.res_name && strcmp(hint.res_name, res_name) == 0;
        XFree(hint.res_name);
        XFree(hint.res_class);
        return match;
    });
}

// The raw image bytes, meant only for comparing with another reading of the same window. The empty
// string marks a window that is gone, not viewable or unreadable, so callers must not take it for
// a picture.
static std::string window_pixels(Display *d, Window w) {
    XWindowAttributes wa;
    if (!XGetWindowAttributes(d, w, &wa) || wa.map_state != IsViewable)
        return "";
    XImage *img = XGetImage(d, w, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
    if (!img)
        return "";
    std::string pixels(img->data, (size_t)img->bytes_per_line * img->height);
    XDestroyImage(img);
    return pixels;
}

// Holds the first reading fixed and waits for a different one. If that first reading is empty, the
// condition cannot become true and the call runs out its time.
bool keeps_drawing(Display *d, Window w, double seconds) {
    std::string before = window_pixels(d, w);
    return wait_until(
        [&] {
            std::string now = window_pixels(d, w);
            return !now.empty() && !before.empty() && now != before;
        },
        seconds);
}

bool frames_drawn_since_now(Display *d, Window w, int frames, double seconds) {
    // Our earlier requests are carried out before the first reading, so that their effects are not
    // counted as frames.
    XSync(d, False);
    // Polling may miss frames, never invent one: each change seen is at least one frame.
    std::string last = window_pixels(d, w);
    int seen = 0;
    return !last.empty() && wait_until(
                                [&] {
                                    std::string now = window_pixels(d, w);
                                    // Readings A, B, B, C count as two frames. Each change becomes
                                    // the new base, so a window flipping between two pictures
                                    // keeps counting, while an empty reading is skipped and leaves
                                    // the base alone.
                                    if (!now.empty() && now != last) {
                                        seen++;
                                        last = now;
                                    }
                                    return seen >= frames;
                                },
                                seconds);
}

bool process_waits_on_pipe(pid_t p) {
    std::string dir = "/proc/" + std::to_string(p);
    // "NR arg0 ...": read is 0, poll 7, ppoll 271, pselect6 270 on x86-64; arg0 the descriptor
    // (for poll, the address of its table, whose descriptors the stat below cannot see).
    std::string call = read_file(dir + "/syscall");
    long nr = -1;
    unsigned long long arg0 = 0;
    // For a process that is running, the file holds the word "running" instead of numbers, so the
    // scan fails and it is not taken as waiting. State S is asked for as well, since the call must
    // be sleeping.
    if (sscanf(call.c_str(), "%ld %llx", &nr, &arg0) != 2 || process_state(p) != 'S')
        return false;
    if (nr == 7 || nr == 271 || nr == 270)
        return true;
    if (nr != 0)
        return false;
    struct stat st;
    // The argument is read as hexadecimal but /proc names descriptors in decimal: 0x1a becomes
    // fd/26. Following that link tells a pipe from a regular file or a socket.
    return stat((dir + "/fd/" + std::to_string(arg0)).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Looks at each thread by itself, because the process's own stat file gives the state of its main
// thread only.
bool process_asleep(pid_t p) {
    std::string tasks = "/proc/" + std::to_string(p) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (!dir)
        return false;
    bool asleep = true;
    int threads = 0;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        threads++;
        std::string stat = read_file(tasks + "/" + e->d_name + "/stat");
        size_t close_paren = stat.rfind(')');
        // In ") S" the state letter stands two characters after the parenthesis. A thread that
        // ended before its file was read leaves 0, which counts as not asleep.
        char state = close_paren != std::string::npos && close_paren + 2 < stat.size()
                         ? stat[close_paren + 2]
                         : 0;
        asleep = asleep && (state == 'S' || state == 'D');
    }
    closedir(dir);
    // A listing without any thread must not pass as asleep, which the initial true would otherwise
    // allow.
    return asleep && threads > 0;
}

// The server has no request that tells who holds a grab, so this tries to take it. Success means
// that it was free, and it is given back at once; the sync makes sure the server has released it
// before the test goes on.
bool keyboard_grabbed_by_other(Display *d) {
    int r =
        XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (r == GrabSuccess) {
        XUngrabKeyboard(d, CurrentTime);
        XSync(d, False);
        return false;
    }
    return r == AlreadyGrabbed;
}

bool pointer_grabbed_by_other(Display *d) {
    int r = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime);
    if (r == GrabSuccess) {
        XUngrabPointer(d, CurrentTime);
        XSync(d, False);
        return false;
    }
    // Other refusals, such as a frozen pointer, do not count as a grab held by another client.
    return r == AlreadyGrabbed;
}

bool window_info(Display *d, Window w, WindowInfo *info) {
    XWindowAttributes wa;
    if (w == None || !XGetWindowAttributes(d, w, &wa))
        return false;
    Window root = DefaultRootWindow(d), parent = None, child, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n))
        return false;
    if (children)
        XFree(children);
    int x = 0, y = 0;
    // Translating the window's own corner gives its place on the screen even inside a window
    // manager's frame, where the x and y of its attributes would be relative to the frame.
    if (!XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child))
        return false;
    info->x = x;
    info->y = y;
    info->width = wa.width;
    info->height = wa.height;
    info->viewable = wa.map_state == IsViewable;
    info->override_redirect = wa.override_redirect;
    // A window manager that frames a window makes the frame its parent, so a parent other than the
    // root shows that the window is managed.
    info->managed = parent != root;
    return true;
}

std::string window_name(Display *d, Window w) {
    char *name = nullptr;
    std::string s;
    if (XFetchName(d, w, &name) && name) {
        s = name;
        XFree(name);
    }
    return s;
}

std::string icon_name(Display *d, Window w) {
    char *name = nullptr;
    std::string s;
    if (XGetIconName(d, w, &name) && name) {
        s = name;
        XFree(name);
    }
    return s;
}

bool has_wm_protocol(Display *d, Window w, const char *protocol) {
    Atom wanted = XInternAtom(d, protocol, False);
    Atom *protocols = nullptr;
    int n = 0;
    bool found = false;
    if (XGetWMProtocols(d, w, &protocols, &n)) {
        for (int i = 0; i < n; i++)
            found = found || protocols[i] == wanted;
        XFree(protocols);
    }
    return found;
}

// Gives "name/class", with an empty part for a missing string. A window without the hint gives an
// empty string, so it differs from one whose parts are both empty, which gives "/".
std::string window_class(Display *d, Window w) {
    XClassHint hint = {};
    std::string s;
    if (XGetClassHint(d, w, &hint)) {
        s = std::string(hint.res_name ? hint.res_name : "") + "/" +
            (hint.res_class ? hint.res_class : "");
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    return s;
}

std::vector<std::string> atom_names_property(Display *d, Window w, const char *property) {
    std::vector<std::string> names;
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char *data = nullptr;
    // The length counts 32-bit units, so up to 64 atoms are read and later ones are left out.
    if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 64, False, XA_ATOM, &type,
                           &format, &n, &after, &data) == Success &&
        data) {
        if (type == XA_ATOM && format == 32) {
            for (unsigned long i = 0; i < n; i++) {
                char *name = XGetAtomName(d, ((Atom *)data)[i]);
                if (name) {
                    names.push_back(name);
                    XFree(name);
                }
            }
        }
        XFree(data);
    }
    return names;
}

// A property's 32-bit items (CARDINAL or WINDOW).
std::vector<unsigned long> long_property(Display *d, Window w, const char *property) {
    // Stays empty if the property is missing or its items are not 32 bits wide. With 64-bit longs,
    // an item 0xff000000 may arrive as 0xffffffffff000000; the mask below brings it back so that
    // it compares equal.
    std::vector<unsigned long> items;
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 1 << 20, False,
                           AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data) {
        // Xlib widens each item into a long, sign and all.
        for (unsigned long i = 0; format == 32 && i < n; i++)
            items.push_back(((unsigned long *)data)[i] & 0xffffffffUL);
        XFree(data);
    }
    return items;
}

std::string window_icons_unlike_desktop_icons(const std::vector<unsigned long> &icons) {
    // Each icon is its width, its height and one item a pixel: 2 + 2304 + 2 + 16384 = 18692 items.
    // Checking the total first keeps the indexing below within the list.
    if (icons.size() != 2 + 48u * 48 + 2 + 128u * 128)
        return std::to_string(icons.size()) + " items, not two icons of 48 and 128";
    std::string unlike;
    size_t at = 0;
    for (int size : {48, 128}) {
        std::string n = std::to_string(size);
        std::string path = std::string(PLOVIKA_DEMO_DIR "/../icon/") + n + "x" + n + "/plovika.png";
        int iw = 0, ih = 0;
        std::vector<unsigned char> desktop;
        if (icons[at] != (unsigned long)size || icons[at + 1] != (unsigned long)size)
            return "the icon at " + std::to_string(at) + " is not " + n + "x" + n;
        if (!read_png_rgb(path, &iw, &ih, &desktop) || iw != size || ih != size)
            return "no " + n + "x" + n + " desktop icon " + path;
        int differ = 0;
        for (int i = 0; i < size * size; i++) {
            // Packs the file's pixel as opaque ARGB: red 0x10, green 0x20 and blue 0x30 become
            // 0xff102030.
            unsigned long want = 0xff000000UL | (unsigned long)desktop[i * 3] << 16 |
                                 (unsigned long)desktop[i * 3 + 1] << 8 | desktop[i * 3 + 2];
            differ += icons[at + 2 + i] != want;
        }
        if (differ)
            unlike += std::to_string(differ) + " of the " + n + "x" + n + " icon's pixels differ; ";
        // Moves past the header and pixels of this icon: from 0 to 2306, where the 128 icon's
        // width stands.
        at += 2 + (size_t)size * size;
    }
    return unlike;
}

// Returns -1 when the property is missing, has another type or is empty. Asking for one item means
// that only the first of a longer list is seen.
long cardinal_property(Display *d, Window w, const char *property) {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char *data = nullptr;
    long value = -1;
    if (XGetWindowProperty(d, w, XInternAtom(d, property, False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &n, &after, &data) == Success &&
        data) {
        if (type == XA_CARDINAL && format == 32 && n == 1)
            value = *(long *)data;
        XFree(data);
    }
    return value;
}

void focus_window(Display *d, Window w) {
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
}

void send_client_message(Display *d, Window w, Atom type, long data0) {
    XEvent ev = {};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = data0;
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window,
    // whatever events that client has selected.
    XSendEvent(d, w, False, NoEventMask, &ev);
    XSync(d, False);
}

bool current_mode(Display *d, int *w, int *h) {
    int ev, er;
    if (!XF86VidModeQueryExtension(d, &ev, &er))
        return false;
    int dotclock;
    XF86VidModeModeLine line;
    if (!XF86VidModeGetModeLine(d, DefaultScreen(d), &dotclock, &line))
        return false;
    // Xlib allocates the mode's private data for the caller, who must free it.
    if (line.privsize && line.c_private)
        XFree(line.c_private);
    *w = line.hdisplay;
    *h = line.vdisplay;
    return true;
}

// Sends a press without a release, and the receiver sees it marked as sent by a client. send_key()
// instead goes through XTest, whose keys the server handles like those of a real keyboard.
void send_key_event(Display *d, Window w, unsigned long keysym) {
    XEvent ev = {};
    ev.xkey.type = KeyPress;
    ev.xkey.display = d;
    ev.xkey.window = w;
    ev.xkey.root = DefaultRootWindow(d);
    ev.xkey.time = CurrentTime;
    ev.xkey.keycode = XKeysymToKeycode(d, keysym);
    ev.xkey.same_screen = True;
    // True passes the event up to the window's ancestors if no client has selected key presses on
    // the window itself.
    XSendEvent(d, w, True, KeyPressMask, &ev);
    XSync(d, False);
}

bool take_screenshot(Display *d, Screenshot *shot) {
    Window root = DefaultRootWindow(d);
    XWindowAttributes wa;
    if (!XGetWindowAttributes(d, root, &wa))
        return false;
    XImage *img = XGetImage(d, root, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
    if (!img)
        return false;
    shot->width = wa.width;
    shot->height = wa.height;
    shot->pixels.resize((size_t)wa.width * wa.height);
    // The pixel at (x, y) lands at y * width + x. The mask keeps the lower 24 bits, so the unused
    // top byte cannot make equal colours differ.
    for (int y = 0; y < wa.height; y++)
        for (int x = 0; x < wa.width; x++)
            shot->pixels[(size_t)y * wa.width + x] = XGetPixel(img, x, y) & 0xffffff;
    XDestroyImage(img);
    return true;
}

void send_key(Display *d, unsigned long keysym, bool shift) {
    KeyCode code = XKeysymToKeycode(d, keysym);
    KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
    // Shift goes down before the key and comes up after it, so that it is held for both of the
    // key's events and is not left pressed for the next test.
    if (shift)
        XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift)
        XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
    XSync(d, False);
}
