// The list of sound devices and the choice among them: which device plays is decided here, once
// for each open, and said in one line when it is not the first choice.
#include "sound.h"

#include "message.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>

// Tried in this order when no device is named. A new way of playing sound is one more line here
// and a file of its own.
static const SoundDevice *const in_turn[] = {
    &sound_oss,
    &sound_alsa,
};
// Only ever taken by name.
static const SoundDevice *const by_name[] = {
    &sound_null,
    &sound_wav,
};

static const SoundDevice *chosen;
static const char *chosen_path;
// The path of the device opened last, for the line that says it failed.
static const char *open_path = "";

static const char *path_of(const SoundDevice *d) {
    return chosen_path ? chosen_path : *d->default_path;
}

bool sound_select(const char *name, const char *path) {
    if (!name || !*name) {
        chosen = nullptr;
        chosen_path = nullptr;
        return true;
    }
    for (const SoundDevice *d : in_turn)
        if (strcmp(d->name, name) == 0)
            chosen = d;
    for (const SoundDevice *d : by_name)
        if (strcmp(d->name, name) == 0)
            chosen = d;
    if (!chosen || strcmp(chosen->name, name) != 0)
        return false;
    chosen_path = path;
    return true;
}

void sound_use(const SoundDevice *device) {
    chosen = device;
    chosen_path = nullptr;
}

const SoundDevice *sound_open(int *rate, int *channels) {
    const SoundDevice *const *list = in_turn;
    size_t n = sizeof in_turn / sizeof in_turn[0];
    if (chosen) {
        list = &chosen;
        n = 1;
    }
    for (size_t i = 0; i < n; i++) {
        int r = *rate, c = *channels;
        if (!list[i]->open(path_of(list[i]), &r, &c))
            continue;
        if (i > 0) {
            char first[300], taken[300];
            snprintf(first, sizeof first, list[0]->what, path_of(list[0]));
            snprintf(taken, sizeof taken, list[i]->what, path_of(list[i]));
            say_line("No %s: playing through %s", first, taken);
        }
        *rate = r;
        *channels = c;
        open_path = path_of(list[i]);
        return list[i];
    }
    say_line("No sound device: the demo goes on in silence");
    return nullptr;
}

int sound_wait(int fd, int stop_fd) {
    if (stop_fd < 0)
        return SOUND_DONE;
    struct pollfd p[2] = {{stop_fd, POLLIN, 0}, {fd, POLLOUT, 0}};
    for (;;) {
        int n = poll(p, fd >= 0 ? 2 : 1, fd >= 0 ? -1 : 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || p[0].revents)
            return n < 0 ? SOUND_DONE : SOUND_STOPPED;
        if (fd < 0 || p[1].revents)
            return SOUND_DONE;
    }
}

int sound_failed(const char *why) {
    say_line("Sound device %s failed: %s", open_path, why);
    return SOUND_FAILED;
}
