// SPDX-License-Identifier: MIT
// The list of sound devices and the choice among them: which device plays is decided here, once
// for each open, and said in one line when it is not the first choice.
#include "sound.h"

#include "message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Every backend, once: X(NAME, TRIED, FILE) with TRIED true for those tried in turn when no
// device is named (in this order, but for a running sound server: sound_open), and FILE true for
// those whose ARG is a path; the others are only ever taken by name. A new way of playing sound
// is a file src/sound_NAME.cpp and one line here.
#define SOUND_BACKENDS(X)                                                                          \
    X(oss, true, true)                                                                             \
    X(alsa, true, false)                                                                           \
    X(null, false, false)                                                                          \
    X(wav, false, true)                                                                            \
    X(raw, false, true)

#define SOUND_DECLARE(id, tried, file) extern const SoundDevice sound_backend_##id;
SOUND_BACKENDS(SOUND_DECLARE)

struct Backend {
    const SoundDevice *device;
    bool tried;
    bool file;
};
#define SOUND_ROW(id, tried, file) {&sound_backend_##id, tried, file},
static const Backend backends[] = {SOUND_BACKENDS(SOUND_ROW)};
static const size_t backend_count = sizeof backends / sizeof backends[0];

// The module's own state, in one record: the device chosen, the last open's outcome and the
// defaults moved.
struct DeviceChoice {
    const SoundDevice *chosen;
    std::string chosen_path;
    bool have_path;
    // The path of the device opened last, for the line that says it failed.
    std::string open_path;
    // Why the last open failed, as the device said.
    std::string open_why;
    bool (*stop_check)(int stop_fd);
    // Paths given by sound_set_default, by the index of their device.
    std::string moved_default[backend_count];
    bool moved[backend_count];
};
static DeviceChoice device_choice;

const SoundDevice *sound_backend(size_t i) {
    return i < backend_count ? backends[i].device : nullptr;
}

const SoundDevice *sound_find(const char *name) {
    for (const Backend &b : backends)
        if (strcmp(b.device->name, name) == 0)
            return b.device;
    return nullptr;
}

static const char *path_of(const SoundDevice *d) {
    if (device_choice.have_path)
        return device_choice.chosen_path.c_str();
    for (size_t i = 0; i < backend_count; i++)
        if (backends[i].device == d && device_choice.moved[i])
            return device_choice.moved_default[i].c_str();
    return d->default_path;
}

bool sound_set_default(const char *name, const char *path) {
    for (size_t i = 0; i < backend_count; i++) {
        if (strcmp(backends[i].device->name, name) != 0)
            continue;
        device_choice.moved[i] = path != nullptr;
        device_choice.moved_default[i] = path ? path : "";
        return true;
    }
    return false;
}

// A relative path names a place seen from where the program was started, whatever folder it
// works in later.
static std::string absolute(const char *path) {
    char cwd[4096];
    if (path[0] == '/' || !getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

bool sound_select(const char *name, const char *path) {
    if (!name || !*name) {
        device_choice.chosen = nullptr;
        device_choice.have_path = false;
        return true;
    }
    for (const Backend &b : backends) {
        if (strcmp(b.device->name, name) != 0)
            continue;
        device_choice.chosen = b.device;
        device_choice.have_path = path != nullptr;
        device_choice.chosen_path = !path ? "" : b.file ? absolute(path) : path;
        return true;
    }
    return false;
}

// NAME and ARG of "NAME[:ARG]"; false when either is empty where it is given.
static bool split_choice(const char *choice, std::string *name, const char **arg) {
    const char *colon = strchr(choice, ':');
    *name = colon ? std::string(choice, (size_t)(colon - choice)) : std::string(choice);
    *arg = colon ? colon + 1 : nullptr;
    // "wav:" names no file, which the device cannot do without.
    return !name->empty() && (!colon || colon[1]);
}

bool sound_choice_known(const char *choice) {
    std::string name;
    const char *arg;
    return split_choice(choice, &name, &arg) && sound_find(name.c_str());
}

bool sound_select_choice(const char *choice) {
    std::string name;
    const char *arg;
    return split_choice(choice, &name, &arg) && sound_select(name.c_str(), arg);
}

void sound_use(const SoundDevice *device) {
    device_choice.chosen = device;
    device_choice.have_path = false;
}

// Whether a sound server (PipeWire, PulseAudio) runs for this user: its socket takes a
// connection, or PULSE_SERVER names one. Asked once.
static bool socket_answers(const std::string &path) {
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        return false;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool up = connect(fd, (struct sockaddr *)&a, sizeof a) == 0;
    close(fd);
    return up;
}

static bool sound_server_runs() {
    static int runs = -1;
    if (runs >= 0)
        return runs;
    const char *server = getenv("PULSE_SERVER");
    const char *run = getenv("XDG_RUNTIME_DIR");
    const char *pw_dir = getenv("PIPEWIRE_RUNTIME_DIR");
    const char *pw_name = getenv("PIPEWIRE_REMOTE");
    const char *pulse_dir = getenv("PULSE_RUNTIME_PATH");
    std::string pipewire, pulse;
    if (pw_dir || run)
        pipewire = std::string(pw_dir ? pw_dir : run) + "/" + (pw_name ? pw_name : "pipewire-0");
    if (pulse_dir || run)
        pulse = pulse_dir ? std::string(pulse_dir) + "/native" : std::string(run) + "/pulse/native";
    runs = (server && *server) || (!pipewire.empty() && socket_answers(pipewire)) ||
           (!pulse.empty() && socket_answers(pulse));
    return runs;
}

// How the lines name a device: "OSS device /dev/dsp".
static std::string named(const SoundDevice *d) {
    char line[600];
    snprintf(line, sizeof line, d->what, path_of(d));
    return line;
}

void sound_open_failed(const char *why) {
    device_choice.open_why = why;
}

// The devices tried, in turn: the chosen one alone; else those of the list, ALSA first where a
// sound server runs, so that the sound goes through the desktop's mixer rather than past it.
static size_t devices_to_try(const SoundDevice **list) {
    size_t n = 0;
    if (device_choice.chosen) {
        list[n++] = device_choice.chosen;
        return n;
    }
    const SoundDevice *alsa = sound_find("alsa");
    bool server = sound_server_runs();
    if (server)
        list[n++] = alsa;
    for (const Backend &b : backends)
        if (b.tried && !(server && b.device == alsa))
            list[n++] = b.device;
    return n;
}

const SoundDevice *sound_open(int *rate, int *channels, int stop_fd, int *result) {
    const SoundDevice *list[backend_count];
    size_t n = devices_to_try(list);
    std::string failed;
    for (size_t i = 0; i < n; i++) {
        int r = *rate, c = *channels;
        device_choice.open_why = "it did not open";
        int opened = list[i]->open(path_of(list[i]), &r, &c, stop_fd);
        if (opened == SOUND_STOPPED) {
            *result = SOUND_STOPPED;
            return nullptr;
        }
        if (opened != SOUND_DONE) {
            failed +=
                (failed.empty() ? "" : ", ") + named(list[i]) + " (" + device_choice.open_why + ")";
            continue;
        }
        if (i > 0)
            say_line("No %s: playing through %s", failed.c_str(), named(list[i]).c_str());
        *rate = r;
        *channels = c;
        device_choice.open_path = path_of(list[i]);
        *result = SOUND_DONE;
        return list[i];
    }
    if (device_choice.chosen)
        say_line("Could not open %s: the demo goes on in silence", failed.c_str());
    else
        say_line("No sound device: %s: the demo goes on in silence", failed.c_str());
    *result = device_choice.chosen ? SOUND_FAILED : SOUND_ABSENT;
    return nullptr;
}

void sound_set_stop_check(bool (*stops)(int stop_fd)) {
    device_choice.stop_check = stops;
}

int sound_stop_seen(int stop_fd) {
    return !device_choice.stop_check || device_choice.stop_check(stop_fd) ? SOUND_STOPPED
                                                                          : SOUND_DONE;
}

int sound_wait(int fd, int stop_fd) {
    if (stop_fd < 0)
        return SOUND_DONE;
    struct pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, POLLOUT, 0}};
    for (;;) {
        int n = poll(p, fd >= 0 ? 2 : 1, fd >= 0 ? -1 : 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return SOUND_DONE;
        if (p[0].revents) {
            if (sound_stop_seen(stop_fd) == SOUND_STOPPED)
                return SOUND_STOPPED;
            // What came has been dealt with: look again, now for the device too.
            continue;
        }
        if (fd < 0 || p[1].revents)
            return SOUND_DONE;
    }
}

int sound_open_fd(const char *path, int flags, int stop_fd, int *fd) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        *fd = open(path, O_WRONLY | flags, 0644);
        if (*fd >= 0)
            return SOUND_DONE;
        sound_open_failed(strerror(errno));
        return SOUND_FAILED;
    }
    for (;;) {
        *fd = open(path, O_WRONLY | O_NONBLOCK | flags, 0644);
        if (*fd >= 0) {
            fcntl(*fd, F_SETFL, fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
            return SOUND_DONE;
        }
        if (errno != ENXIO && errno != EINTR) {
            sound_open_failed(strerror(errno));
            return SOUND_FAILED;
        }
        struct pollfd p = {stop_fd, POLLIN, 0};
        if (poll(&p, stop_fd >= 0 ? 1 : 0, 10) > 0 && sound_stop_seen(stop_fd) == SOUND_STOPPED)
            return SOUND_STOPPED;
    }
}

// The wait comes before each write so that a device that stopped taking samples cannot hold the
// player past its stop.
int sound_write_fd(int fd, const char *p, size_t len, int stop_fd) {
    while (len > 0) {
        if (sound_wait(fd, stop_fd) == SOUND_STOPPED)
            return SOUND_STOPPED;
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return sound_failed(strerror(errno));
        if (n == 0)
            return sound_failed("it took no samples");
        p += n;
        len -= (size_t)n;
    }
    return SOUND_DONE;
}

long long sound_drop_fifo(int fd, const char *path) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return -1;
    int reader = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0)
        return -1;
    char chunk[65536];
    long long dropped = 0;
    ssize_t n;
    while ((n = read(reader, chunk, sizeof chunk)) > 0)
        dropped += n;
    close(reader);
    return dropped;
}

int sound_failed(const char *why) {
    say_line("Sound device %s failed: %s", device_choice.open_path.c_str(), why);
    return SOUND_FAILED;
}
