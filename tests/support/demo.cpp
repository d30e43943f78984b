#include "demo.h"
#include "xserver.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/xf86vmode.h>
#include <X11/keysym.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef PLOVIKA_BINARY
#define PLOVIKA_BINARY "plovika"
#endif
#ifndef PLOVIKA_DEMO_DIR
#define PLOVIKA_DEMO_DIR "demo"
#endif

std::string make_workdir(bool assets) {
    char tmpl[] = "/tmp/plovika-run-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    if (assets) {
        std::string pics = std::string(PLOVIKA_DEMO_DIR) + "/pictures";
        std::string tune = std::string(PLOVIKA_DEMO_DIR) + "/yo.ogg";
        if (symlink(pics.c_str(), (dir + "/pictures").c_str()) != 0 ||
            symlink(tune.c_str(), (dir + "/yo.ogg").c_str()) != 0)
            perror("symlink");
    }
    return dir;
}

Demo start_demo(const std::string &display, const std::string &workdir) {
    Demo demo;
    demo.workdir = workdir;
    demo.out_path = workdir + "/stdout.txt";
    demo.err_path = workdir + "/stderr.txt";
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        setenv("DISPLAY", display.c_str(), 1);
        if (chdir(workdir.c_str()) != 0)
            _exit(126);
        int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // The test runner may run us with SIGINT ignored; the demo relies on its default.
        signal(SIGINT, SIG_DFL);
        execl(PLOVIKA_BINARY, "plovika", (char *)nullptr);
        _exit(127);
    }
    setpgid(child, child);
    demo.pid = child;
    return demo;
}

bool wait_demo(Demo &demo, double seconds) {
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

bool demo_group_alive(const Demo &demo) {
    if (demo.pid <= 0)
        return false;
    // Reap the leader if it has ended so that a zombie does not count as alive.
    if (demo.status == -1) {
        int st;
        if (waitpid(demo.pid, &st, WNOHANG) == demo.pid)
            const_cast<Demo &>(demo).status = st;
    }
    return kill(-demo.pid, 0) == 0 || errno != ESRCH;
}

bool wait_group_gone(const Demo &demo, double seconds) {
    return wait_until([&] { return !demo_group_alive(demo); }, seconds);
}

void kill_demo(Demo &demo) {
    if (demo.pid <= 0)
        return;
    kill(-demo.pid, SIGKILL);
    if (demo.status == -1)
        waitpid(demo.pid, &demo.status, 0);
    wait_group_gone(demo, 5);
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Window find_override_window(Display *d) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    Window found = None;
    if (!XQueryTree(d, root, &root, &parent, &children, &n))
        return None;
    for (unsigned int i = 0; i < n; i++) {
        XWindowAttributes wa;
        if (XGetWindowAttributes(d, children[i], &wa) && wa.map_state == IsViewable &&
            wa.override_redirect)
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

static Window find_named_below(Display *d, Window w, const char *name) {
    char *wm_name = nullptr;
    if (XFetchName(d, w, &wm_name) && wm_name) {
        bool match = strcmp(wm_name, name) == 0;
        XFree(wm_name);
        if (match)
            return w;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    Window found = None;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && found == None; i++)
            found = find_named_below(d, children[i], name);
        if (children)
            XFree(children);
    }
    return found;
}

Window find_named_window(Display *d, const char *name) {
    return find_named_below(d, DefaultRootWindow(d), name);
}

bool keyboard_grabbed_by_other(Display *d) {
    int r = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime);
    if (r == GrabSuccess) {
        XUngrabKeyboard(d, CurrentTime);
        XSync(d, False);
        return false;
    }
    return r == AlreadyGrabbed;
}

bool current_mode(Display *d, int *w, int *h) {
    int ev, er;
    if (!XF86VidModeQueryExtension(d, &ev, &er))
        return false;
    int dotclock;
    XF86VidModeModeLine line;
    if (!XF86VidModeGetModeLine(d, DefaultScreen(d), &dotclock, &line))
        return false;
    if (line.privsize && line.c_private)
        XFree(line.c_private);
    *w = line.hdisplay;
    *h = line.vdisplay;
    return true;
}

void send_key(Display *d, unsigned long keysym, bool shift) {
    KeyCode code = XKeysymToKeycode(d, keysym);
    KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
    if (shift)
        XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shift)
        XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
    XSync(d, False);
}
