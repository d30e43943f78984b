// SPDX-License-Identifier: MIT
// A private PipeWire sound server for the tests: its own configuration, runtime directory and
// processes, all ended with the server.
#include "pipewire.h"

#include "proc.h"
#include "util.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One graph cycle of QUANTUM frames, fixed so that every run schedules alike, driven by a dummy
// driver (there is no hardware); the sink at the tune's own format, so that nothing is resampled
// and 16-bit samples pass exactly. The sink is a pipe tunnel: each cycle's samples go into the
// FIFO (FIFO) the moment it plays them, which a busy machine cannot hold up the way it holds up a
// recording client. The data thread runs at a real-time priority where that is allowed, so that a
// machine busy with other tests does not make the graph drop cycles (the player's too, through
// the client's own configuration).
const char *kDaemonConf = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 44100
    default.clock.allowed-rates = [ 44100 ]
    default.clock.quantum = QUANTUM
    default.clock.min-quantum = QUANTUM
    default.clock.max-quantum = QUANTUM
    support.dbus = false
    mem.allow-mlock = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt args = { rt.prio = 88 } flags = [ ifexists nofail ] }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
    { name = libpipewire-module-pipe-tunnel
        args = {
            tunnel.mode = sink
            pipe.filename = "FIFO"
            audio.format = S16LE
            audio.rate = 44100
            audio.channels = 2
            audio.position = [ FL FR ]
            stream.props = { node.name = "plovika-sink" }
        }
    }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Dummy-Driver
            node.group = pipewire.dummy
            priority.driver = 20000
        }
    }
]
)";

// WirePlumber with only what links a new stream to the default sink: no device monitors, no
// D-Bus, nothing kept between runs.
const char *kSessionConf = R"(context.properties = {
    log.level = 2
    wireplumber.script-engine = lua-scripting
    support.dbus = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-session-manager }
]
wireplumber.components = [
    { name = libwireplumber-module-lua-scripting, type = module }
    { name = linking.lua, type = config/lua }
]
)";

const char *kSessionScript = R"(components = {
  { "libwireplumber-module-metadata", type = "module" },
  { "libwireplumber-module-default-nodes", type = "module",
    args = { ["use-persistent-storage"] = false } },
  { "libwireplumber-module-si-node", type = "module" },
  { "libwireplumber-module-si-audio-adapter", type = "module" },
  { "libwireplumber-module-si-standard-link", type = "module" },
  { "libwireplumber-module-si-audio-endpoint", type = "module" },
  { "libwireplumber-module-default-nodes-api", type = "module" },
  { "create-item.lua", type = "script/lua", args = {} },
  { "policy-node.lua", type = "script/lua", args = { ["move"] = false, ["follow"] = true } },
}
)";

const char *kAlsaConf = R"(pcm.!default {
    type pipewire
    playback_node "-1"
    capture_node "-1"
}
ctl.!default {
    type pipewire
}
pcm.pipewire {
    type pipewire
}
pcm.pulse {
    type pulse
}
ctl.pulse {
    type pulse
}
)";

// PipeWire's PulseAudio server with nothing but the protocol, on the daemon's graph: its socket
// is the runtime directory's pulse/native, where PulseAudio's clients look for it.
const char *kPulseConf = R"(context.properties = {
    support.dbus = false
    mem.allow-mlock = false
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse
        args = { server.address = [ "unix:native" ] } }
]
)";

bool on_path(const std::string &name) {
    return run({"sh", "-c", "command -v " + name}).status == 0;
}

bool alsa_plugin_installed(const std::string &type) {
    glob_t g;
    std::string so = "/usr/lib/*/alsa-lib/libasound_module_pcm_" + type + ".so";
    bool found = glob(so.c_str(), 0, nullptr, &g) == 0;
    if (found)
        globfree(&g);
    return found;
}

// False (and why) when one of `tools` is not on the PATH or ALSA has no `plugin`.
bool installed(std::initializer_list<const char *> tools, const char *what, const char *packages,
               const std::string &plugin, const char *no_plugin, std::string *why) {
    for (const char *tool : tools) {
        if (!on_path(tool)) {
            *why =
                std::string(what) + " is not installed (no " + tool + "; Debian: " + packages + ")";
            return false;
        }
    }
    if (!alsa_plugin_installed(plugin)) {
        *why = no_plugin;
        return false;
    }
    return true;
}

// A stopped process is let go on first, so that it can take the signal.
bool end_process(pid_t &pid, int sig) {
    if (pid <= 0)
        return true;
    kill(pid, SIGCONT);
    kill(pid, sig);
    bool ended = wait_exit(pid, 5) >= 0;
    if (!ended)
        fprintf(stderr, "pid %d did not end on signal %d\n", (int)pid, sig);
    pid = -1;
    return ended;
}

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at; (at = text.find(from)) != std::string::npos;)
        text.replace(at, from.size(), to);
    return text;
}

bool session_has(const std::vector<std::string> &env, const std::vector<std::string> &argv,
                 const std::string &what) {
    return run(argv, env, 5).out.find(what) != std::string::npos;
}

} // namespace

size_t first_sound(const std::string &pcm) {
    for (size_t i = 0; i + 1 < pcm.size(); i += 2)
        if (pcm[i] || pcm[i + 1])
            return i / 4;
    return std::string::npos;
}

PipeWireServer::~PipeWireServer() {
    stop_pipewire_server(*this);
}

bool stop_pipewire_server(PipeWireServer &s) {
    s.stop_reading = true;
    if (s.reader.joinable())
        s.reader.join();
    if (s.sink_fd >= 0)
        close(s.sink_fd);
    s.sink_fd = -1;
    bool ended = end_process(s.pulse, SIGTERM);
    ended = end_process(s.session, SIGTERM) && ended;
    ended = end_process(s.daemon, SIGTERM) && ended;
    if (!s.dir.empty())
        remove_scratch_dir(s.dir);
    s.dir.clear();
    return ended;
}

std::string PipeWireServer::recorded() {
    std::lock_guard<std::mutex> g(lock);
    return bytes;
}

double PipeWireServer::arrived_ms(size_t frame) {
    std::lock_guard<std::mutex> g(lock);
    for (auto &a : arrivals)
        if (a.second > frame * 4)
            return a.first;
    return -1;
}

double PipeWireServer::played_ms(size_t frame) {
    std::lock_guard<std::mutex> g(lock);
    double best = -1;
    size_t before = 0;
    for (auto &a : arrivals) {
        if (a.second > frame * 4) {
            double at = a.first - (before / 4.0 - frame) * 1000 / 44100;
            if (best < 0 || at < best)
                best = at;
        }
        before = a.second;
    }
    return best;
}

bool pipewire_installed(std::string *why) {
    return installed({"pipewire", "wireplumber", "pw-metadata", "pw-link"}, "PipeWire",
                     "pipewire pipewire-alsa pipewire-bin wireplumber", "pipewire",
                     "no PipeWire plugin for ALSA (Debian: pipewire-alsa)", why);
}

bool start_pipewire_server(PipeWireServer &s, std::string *why, int quantum) {
    s.dir = scratch_dir("pipewire");
    std::string run_dir = s.dir + "/run", fifo = s.dir + "/sink.fifo";
    mkdir(run_dir.c_str(), 0700);
    mkdir((s.dir + "/wireplumber").c_str(), 0755);
    mkdir((s.dir + "/wireplumber/linking.lua.d").c_str(), 0755);
    write_file(s.dir + "/pipewire.conf",
               replaced(replaced(kDaemonConf, "QUANTUM", std::to_string(quantum)), "FIFO", fifo));
    write_file(s.dir + "/wireplumber/wireplumber.conf", kSessionConf);
    write_file(s.dir + "/wireplumber/linking.lua.d/10-linking.lua", kSessionScript);
    s.alsa_config = s.dir + "/asound.conf";
    write_file(s.alsa_config, kAlsaConf);
    // No D-Bus and no user's files: the server and its clients see only this directory.
    std::vector<std::string> env = {
        "XDG_RUNTIME_DIR=" + run_dir,           "PIPEWIRE_RUNTIME_DIR=" + run_dir,
        "PIPEWIRE_REMOTE=pipewire-0",           "HOME=" + s.dir,
        "XDG_CONFIG_HOME=" + s.dir + "/config", "XDG_STATE_HOME=" + s.dir + "/state",
        "XDG_DATA_HOME=" + s.dir + "/data",     "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    s.client_env = env;
    s.client_env.push_back("ALSA_CONFIG_PATH=" + s.alsa_config);

    ProcSpec daemon;
    daemon.argv = {"pipewire", "-c", s.dir + "/pipewire.conf"};
    daemon.env = env;
    daemon.dir = s.dir;
    daemon.err_path = s.dir + "/pipewire.log";
    daemon.die_with_parent = true;
    s.daemon = spawn(daemon);
    if (!wait_until([&] { return access(fifo.c_str(), F_OK) == 0; }, 5)) {
        *why = "the PipeWire daemon did not come up: " + read_file(daemon.err_path);
        return false;
    }
    // A pipe of a megabyte (six seconds of sound): the sink never waits for the test.
    s.sink_fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (s.sink_fd < 0) {
        *why = "cannot open the sink's FIFO";
        return false;
    }
    fcntl(s.sink_fd, F_SETPIPE_SZ, 1 << 20);
    s.reader = std::thread([&s] {
        char chunk[65536];
        while (!s.stop_reading) {
            struct pollfd p = {s.sink_fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            ssize_t n = read(s.sink_fd, chunk, sizeof chunk);
            if (n <= 0)
                continue;
            double now = monotonic_ms();
            std::lock_guard<std::mutex> g(s.lock);
            s.bytes.append(chunk, (size_t)n);
            s.arrivals.push_back({now, s.bytes.size()});
        }
    });

    ProcSpec session;
    session.argv = {"wireplumber"};
    session.env = env;
    session.env.push_back("WIREPLUMBER_CONFIG_DIR=" + s.dir + "/wireplumber");
    session.dir = s.dir;
    session.err_path = s.dir + "/wireplumber.log";
    session.die_with_parent = true;
    s.session = spawn(session);
    // Streams are linked once the session manager has set the sink's ports up and chosen it as
    // the default.
    if (!wait_until(
            [&] {
                return session_has(env, {"pw-link", "-i"}, "plovika-sink:playback_FR") &&
                       session_has(env, {"pw-metadata", "-n", "default"}, "plovika-sink");
            },
            10)) {
        *why = "WirePlumber did not set the sink up: " + read_file(session.err_path);
        return false;
    }
    return true;
}

bool pulse_installed(std::string *why) {
    return installed({"pipewire-pulse", "pactl"}, "PipeWire's PulseAudio server",
                     "pipewire-pulse pulseaudio-utils", "pulse",
                     "no PulseAudio plugin for ALSA (Debian: libasound2-plugins)", why);
}

bool start_pulse_server(PipeWireServer &s, std::string *why) {
    std::string socket = s.dir + "/run/pulse/native";
    write_file(s.dir + "/pipewire-pulse.conf", kPulseConf);
    ProcSpec pulse;
    pulse.argv = {"pipewire", "-c", s.dir + "/pipewire-pulse.conf"};
    pulse.env = s.client_env;
    pulse.dir = s.dir;
    pulse.err_path = s.dir + "/pipewire-pulse.log";
    pulse.die_with_parent = true;
    s.pulse = spawn(pulse);
    s.client_env.push_back("PULSE_SERVER=unix:" + socket);
    if (!wait_until([&] { return run({"pactl", "info"}, s.client_env, 5).status == 0; }, 10)) {
        *why = "PipeWire's PulseAudio server did not come up: " + read_file(pulse.err_path);
        return false;
    }
    return true;
}
