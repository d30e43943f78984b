// SPDX-License-Identifier: MIT
// Session screen saver: owns the render process's private session-bus connection, the thread
// that asks the desktop's screen-saver service over it, and the inhibit cookie it was given.
#include "screensaver_bus.h"

#include "message.h"

#include <atomic>
#include <cstdlib>
#include <dbus/dbus.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>

static struct {
    int asked;             // the bus was looked at (once per process)
    int asking;            // a thread asks, detached: nothing waits for it, however it ends
    std::atomic<int> done; // set by that thread once it is over, inhibit or not
    DBusConnection *bus;   // open while the inhibit holds; the thread's until done
    dbus_uint32_t cookie;
} saver_bus;

static const char kService[] = "org.freedesktop.ScreenSaver";
static const char kPath[] = "/org/freedesktop/ScreenSaver";
// Long enough for a service that D-Bus starts on demand. libdbus keeps no timeout while it
// authenticates, so a bus that takes the connection and never answers would hold the caller for
// good: the asking has a thread of its own, and the demo never waits for it.
static const int kReplyMs = 1000;

// The session bus's address: the environment's, else the per-user bus of XDG_RUNTIME_DIR that
// systemd and dbus-broker set up. Never libdbus's own fallback, which would start a bus of its own
// (X11 autolaunch) for a demo that only wanted to ask one.
static std::string session_bus_address() {
    const char *address = getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return address;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return "";
    std::string path = std::string(runtime) + "/bus";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return "";
    return "unix:path=" + path;
}

static void close_bus() {
    dbus_connection_close(saver_bus.bus);
    dbus_connection_unref(saver_bus.bus);
    saver_bus.bus = nullptr;
}

// A service that is not there is the plain case of a desktop without one.
static bool no_such_service(const DBusError &error) {
    return dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
           dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// The bus's Hello, as dbus_bus_register sends it, but bounded by kReplyMs once authenticated
// (dbus_bus_register's wait is 25 s).
static bool say_hello(DBusError *error) {
    DBusMessage *hello = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                      DBUS_INTERFACE_DBUS, "Hello");
    if (!hello)
        return false;
    DBusMessage *reply =
        dbus_connection_send_with_reply_and_block(saver_bus.bus, hello, kReplyMs, error);
    dbus_message_unref(hello);
    if (reply)
        dbus_message_unref(reply);
    return reply != nullptr;
}

static void ask_for_inhibit_once(const std::string &address) {
    DBusError error;
    dbus_error_init(&error);
    saver_bus.bus = dbus_connection_open_private(address.c_str(), &error);
    if (saver_bus.bus && !say_hello(&error)) {
        if (dbus_error_has_name(&error, DBUS_ERROR_NO_REPLY) ||
            dbus_error_has_name(&error, DBUS_ERROR_TIMEOUT))
            say_line("The session bus did not answer within %d ms: the desktop's screen saver is "
                     "not asked",
                     kReplyMs);
        close_bus();
    }
    if (!saver_bus.bus) {
        // An address with no bus behind it (a stale variable) is as good as no bus.
        dbus_error_free(&error);
        return;
    }
    // A bus that goes away must not take the demo with it (libdbus's default for the shared
    // connection is to exit).
    dbus_connection_set_exit_on_disconnect(saver_bus.bus, FALSE);
    DBusMessage *call = dbus_message_new_method_call(kService, kPath, kService, "Inhibit");
    const char *application = "PLOVIKA", *reason = "Playing the demo";
    DBusMessage *reply = nullptr;
    if (call && dbus_message_append_args(call, DBUS_TYPE_STRING, &application, DBUS_TYPE_STRING,
                                         &reason, DBUS_TYPE_INVALID))
        reply = dbus_connection_send_with_reply_and_block(saver_bus.bus, call, kReplyMs, &error);
    if (call)
        dbus_message_unref(call);
    if (reply && !dbus_message_get_args(reply, &error, DBUS_TYPE_UINT32, &saver_bus.cookie,
                                        DBUS_TYPE_INVALID)) {
        dbus_message_unref(reply);
        reply = nullptr;
    }
    if (reply) {
        dbus_message_unref(reply);
        return;
    }
    if (!no_such_service(error))
        say_line("The session's screen saver refused the inhibit (%s): the desktop may blank the "
                 "screen",
                 dbus_error_is_set(&error) ? error.message : "no memory");
    dbus_error_free(&error);
    close_bus();
}

static void *ask_for_inhibit(void *address) {
    ask_for_inhibit_once(*(std::string *)address);
    delete (std::string *)address;
    saver_bus.done = 1;
    return nullptr;
}

void inhibit_session_screen_saver() {
    if (saver_bus.asked)
        return;
    saver_bus.asked = 1;
    std::string address = session_bus_address();
    if (address.empty())
        return;
    pthread_t thread;
    std::string *handed = new std::string(address);
    if (pthread_create(&thread, nullptr, ask_for_inhibit, handed) != 0) {
        delete handed;
        say_line("Could not start a thread for the session bus: the desktop's screen saver is not "
                 "asked");
        return;
    }
    pthread_detach(thread);
    saver_bus.asking = 1;
}

void release_session_screen_saver() {
    // Still asking (a bus that does not answer): whatever it gets goes with the connection.
    if (!saver_bus.asking || !saver_bus.done || !saver_bus.bus)
        return;
    // Sent and flushed, not waited for: the service reads it before it sees the connection close.
    DBusMessage *call = dbus_message_new_method_call(kService, kPath, kService, "UnInhibit");
    if (call &&
        dbus_message_append_args(call, DBUS_TYPE_UINT32, &saver_bus.cookie, DBUS_TYPE_INVALID)) {
        dbus_message_set_no_reply(call, TRUE);
        dbus_connection_send(saver_bus.bus, call, nullptr);
        dbus_connection_flush(saver_bus.bus);
    }
    if (call)
        dbus_message_unref(call);
    close_bus();
}
