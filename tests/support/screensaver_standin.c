// SPDX-License-Identifier: MIT
// A stand-in for a desktop's screen-saver service: owns org.freedesktop.ScreenSaver on the session
// bus of DBUS_SESSION_BUS_ADDRESS and keeps inhibits as a desktop does, dropping those of a
// connection that closes. Each event is a line in LOG:
//   ready
//   inhibit COOKIE APPLICATION|REASON        (by the caller's unique name, held until released)
//   uninhibit COOKIE                         (the holder gave it back)
//   dropped COOKIE                           (the holder's connection closed)
// With "refuse" every Inhibit is answered with an error.
//
// Usage: screensaver_standin LOG [refuse]
#include <dbus/dbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Works as one single-threaded loop over bus messages. After claiming its name, main hands each
// call or signal to a handler, and the handlers share the fixed table `held`, where a slot with
// cookie 0 is free. An Inhibit fills a slot; an UnInhibit from the same connection, or the bus's
// signal that this connection is gone, frees it. Each change goes to the log before any reply is
// sent, so a caller that has its answer can already find the line there.
enum { MAX_INHIBITS = 64 };
static struct {
    dbus_uint32_t cookie;
    // A D-Bus name has at most 255 bytes, so it fits whole with its terminator.
    char owner[256];
} held[MAX_INHIBITS];
// Counts up and does not go back when a slot is freed: the first inhibit gets 41, the next 42,
// even if 41 was released in between.
static dbus_uint32_t next_cookie = 41;
static FILE *log_file;

// A cookie of 0 writes the bare event, and an empty text leaves out the second space: "ready",
// "uninhibit 41", "inhibit 41 app|why".
static void say(const char *event, dbus_uint32_t cookie, const char *text) {
    if (cookie)
        fprintf(log_file, "%s %u%s%s\n", event, (unsigned)cookie, *text ? " " : "", text);
    else
        fprintf(log_file, "%s\n", event);
    // The log is read while this process still runs (start_session_bus polls it for "ready"), so
    // no line may wait in the stdio buffer.
    fflush(log_file);
}

// Takes over the caller's reference to `reply`; the connection holds its own while the message is
// queued.
static void answer(DBusConnection *bus, DBusMessage *call, DBusMessage *reply) {
    if (reply) {
        dbus_connection_send(bus, reply, NULL);
        dbus_message_unref(reply);
    }
    (void)call;
}

static void on_inhibit(DBusConnection *bus, DBusMessage *call, int refuse) {
    const char *application = "", *reason = "";
    DBusError error;
    dbus_error_init(&error);
    if (!dbus_message_get_args(call, &error, DBUS_TYPE_STRING, &application, DBUS_TYPE_STRING,
                               &reason, DBUS_TYPE_INVALID)) {
        // The reply is built from error.message, so the error is freed only afterwards.
        answer(bus, call, dbus_message_new_error(call, DBUS_ERROR_INVALID_ARGS, error.message));
        dbus_error_free(&error);
        return;
    }
    if (refuse) {
        answer(bus, call,
               dbus_message_new_error(call, DBUS_ERROR_ACCESS_DENIED, "inhibits are not taken"));
        return;
    }
    for (int i = 0; i < MAX_INHIBITS; i++) {
        if (held[i].cookie)
            continue;
        held[i].cookie = next_cookie++;
        // The sender's name belongs to the message, which main releases after the handler, hence
        // the copy.
        snprintf(held[i].owner, sizeof held[i].owner, "%s", dbus_message_get_sender(call));
        char text[512];
        snprintf(text, sizeof text, "%s|%s", application, reason);
        say("inhibit", held[i].cookie, text);
        DBusMessage *reply = dbus_message_new_method_return(call);
        dbus_message_append_args(reply, DBUS_TYPE_UINT32, &held[i].cookie, DBUS_TYPE_INVALID);
        answer(bus, call, reply);
        return;
    }
    // Reached only when all 64 slots are taken.
    answer(bus, call, dbus_message_new_error(call, DBUS_ERROR_LIMITS_EXCEEDED, "too many"));
}

// A cookie counts only together with the connection that got it. Releasing 41 from another
// connection, or a second time, logs nothing and still gets an empty reply.
static void on_uninhibit(DBusConnection *bus, DBusMessage *call) {
    dbus_uint32_t cookie = 0;
    if (dbus_message_get_args(call, NULL, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) {
        for (int i = 0; i < MAX_INHIBITS; i++) {
            if (held[i].cookie == cookie &&
                strcmp(held[i].owner, dbus_message_get_sender(call)) == 0) {
                say("uninhibit", cookie, "");
                held[i].cookie = 0;
            }
        }
    }
    if (!dbus_message_get_no_reply(call))
        answer(bus, call, dbus_message_new_method_return(call));
}

// A unique name that loses its owner is a connection that closed.
static void on_owner_changed(DBusMessage *signal) {
    const char *name = "", *old_owner = "", *new_owner = "";
    if (!dbus_message_get_args(signal, NULL, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                               DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID) ||
        *new_owner)
        return;
    // Goes through the whole table, since one connection may hold several inhibits; each gets its
    // own line.
    for (int i = 0; i < MAX_INHIBITS; i++) {
        if (held[i].cookie && strcmp(held[i].owner, name) == 0) {
            say("dropped", held[i].cookie, "");
            held[i].cookie = 0;
        }
    }
}

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s LOG [refuse]\n", argv[0]);
        return 2;
    }
    int refuse = argc > 2 && strcmp(argv[2], "refuse") == 0;
    log_file = fopen(argv[1], "a");
    if (!log_file) {
        perror(argv[1]);
        return 1;
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *bus = dbus_bus_get(DBUS_BUS_SESSION, &error);
    if (!bus) {
        fprintf(stderr, "screensaver_standin: %s\n", error.message);
        return 1;
    }
    // Without queueing, a name already owned fails here at once instead of leaving this process
    // waiting in line for it.
    if (dbus_bus_request_name(bus, "org.freedesktop.ScreenSaver", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                              &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        fprintf(stderr, "screensaver_standin: the name is taken\n");
        return 1;
    }
    // The bus sends its broadcast signals only to connections with a matching rule; without this
    // one, closed connections would go unnoticed. It comes before "ready", so a client that waits
    // for that line is watched from its start.
    dbus_bus_add_match(bus, "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'",
                       NULL);
    say("ready", 0, "");
    // Ends when the bus does.
    while (dbus_connection_read_write(bus, -1)) {
        DBusMessage *m;
        // One read can bring in several messages; all are taken before the loop blocks again, or
        // the rest would sit until new traffic came.
        while ((m = dbus_connection_pop_message(bus))) {
            if (dbus_message_is_method_call(m, "org.freedesktop.ScreenSaver", "Inhibit"))
                on_inhibit(bus, m, refuse);
            else if (dbus_message_is_method_call(m, "org.freedesktop.ScreenSaver", "UnInhibit"))
                on_uninhibit(bus, m);
            else if (dbus_message_is_signal(m, "org.freedesktop.DBus", "NameOwnerChanged"))
                on_owner_changed(m);
            else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
                     !dbus_message_get_no_reply(m))
                answer(bus, m,
                       dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "not a method here"));
            dbus_message_unref(m);
        }
    }
    return 0;
}
