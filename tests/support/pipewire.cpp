// A private PipeWire sound server for the tests: its own configuration, runtime directory and
// processes, all ended with the server.
#include "pipewire.h"

#include "proc.h"
#include "xserver.h"

#include <csignal>
#include <glob.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One graph cycle of QUANTUM frames, fixed so that every run schedules alike; the sink at the
// tune's own format, so that nothing is resampled and 16-bit samples pass exactly. The data
// thread runs at a real-time priority where that is allowed, so that a machine busy with other
// tests does not make the graph drop cycles.
const char *kDaemonConf = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    link.max-buffers = 16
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
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = plovika-test-sink
            media.class = Audio/Sink
            audio.rate = 44100
            audio.channels = 2
            audio.position = [ FL FR ]
            audio.format = S16
            object.linger = true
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
)";

bool on_path(const std::string &name) {
    return run({"sh", "-c", "command -v " + name}).status == 0;
}

bool alsa_plugin_installed() {
    glob_t g;
    bool found = glob("/usr/lib/*/alsa-lib/libasound_module_pcm_pipewire.so", 0, nullptr, &g) == 0;
    if (found)
        globfree(&g);
    return found;
}

void end_process(pid_t &pid, int sig) {
    if (pid <= 0)
        return;
    kill(pid, sig);
    if (wait_exit(pid, 5) < 0)
        fprintf(stderr, "pid %d did not end on signal %d\n", (int)pid, sig);
    pid = -1;
}

} // namespace

PipeWireServer::~PipeWireServer() {
    // The recorder first, so that its stream is gone before the daemon.
    end_process(recorder, SIGINT);
    if (reader.joinable())
        reader.join();
    if (record_fd >= 0)
        close(record_fd);
    end_process(session, SIGTERM);
    end_process(daemon, SIGTERM);
    if (!dir.empty())
        remove_scratch_dir(dir);
}

std::string PipeWireServer::recorded() {
    std::lock_guard<std::mutex> g(lock);
    return bytes;
}

std::chrono::steady_clock::time_point PipeWireServer::played_at(size_t frame) {
    std::lock_guard<std::mutex> g(lock);
    auto best = std::chrono::steady_clock::time_point::max();
    size_t before = 0;
    for (auto &a : arrivals) {
        auto first_frame_at =
            a.first - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(before / 4 / 44100.0));
        if (first_frame_at < best)
            best = first_frame_at;
        before = a.second;
    }
    return best + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(frame / 44100.0));
}

bool start_pipewire_server(PipeWireServer &s, std::string *why, int quantum) {
    for (const char *tool : {"pipewire", "wireplumber", "pw-record"}) {
        if (!on_path(tool)) {
            *why = std::string("PipeWire is not installed (no ") + tool +
                   "; Debian: pipewire pipewire-alsa pipewire-bin wireplumber)";
            return false;
        }
    }
    if (!alsa_plugin_installed()) {
        *why = "no PipeWire plugin for ALSA (Debian: pipewire-alsa)";
        return false;
    }
    s.dir = scratch_dir("pipewire");
    std::string run_dir = s.dir + "/run";
    mkdir(run_dir.c_str(), 0700);
    mkdir((s.dir + "/wireplumber").c_str(), 0755);
    mkdir((s.dir + "/wireplumber/linking.lua.d").c_str(), 0755);
    std::string conf = kDaemonConf;
    for (size_t at; (at = conf.find("QUANTUM")) != std::string::npos;)
        conf.replace(at, 7, std::to_string(quantum));
    write_file(s.dir + "/pipewire.conf", conf);
    write_file(s.dir + "/wireplumber/wireplumber.conf", kSessionConf);
    write_file(s.dir + "/wireplumber/linking.lua.d/10-linking.lua", kSessionScript);
    write_file(s.dir + "/asound.conf", kAlsaConf);
    // No D-Bus and no user's files: the server and its clients see only this directory.
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + run_dir,
                                    "PIPEWIRE_RUNTIME_DIR=" + run_dir,
                                    "HOME=" + s.dir,
                                    "XDG_CONFIG_HOME=" + s.dir + "/config",
                                    "XDG_STATE_HOME=" + s.dir + "/state",
                                    "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    s.client_env = env;
    s.client_env.push_back("ALSA_CONFIG_PATH=" + s.dir + "/asound.conf");

    ProcSpec daemon;
    daemon.argv = {"pipewire", "-c", s.dir + "/pipewire.conf"};
    daemon.env = env;
    daemon.err_path = s.dir + "/pipewire.log";
    daemon.die_with_parent = true;
    s.daemon = spawn(daemon);
    if (!wait_until([&] { return access((run_dir + "/pipewire-0").c_str(), F_OK) == 0; }, 5)) {
        *why = "the PipeWire daemon did not come up: " + read_file(daemon.err_path);
        return false;
    }
    ProcSpec session;
    session.argv = {"wireplumber"};
    session.env = env;
    session.env.push_back("WIREPLUMBER_CONFIG_DIR=" + s.dir + "/wireplumber");
    session.err_path = s.dir + "/wireplumber.log";
    session.die_with_parent = true;
    s.session = spawn(session);
    // Streams are linked once the session manager has chosen the sink as the default.
    if (!wait_until(
            [&] {
                return run({"pw-metadata", "-n", "default"}, env, 5)
                           .out.find("plovika-test-sink") != std::string::npos;
            },
            10)) {
        *why = "WirePlumber chose no default sink: " + read_file(session.err_path);
        return false;
    }

    int fds[2];
    if (pipe(fds) != 0) {
        *why = "no pipe";
        return false;
    }
    ProcSpec recorder;
    recorder.argv = {"pw-record", "--rate", "44100",     "--channels", "2",
                     "--format",  "s16",    "--latency", "1024",       "-"};
    recorder.env = s.client_env;
    recorder.out_fd = fds[1];
    recorder.err_path = s.dir + "/pw-record.log";
    recorder.die_with_parent = true;
    s.recorder = spawn(recorder);
    close(fds[1]);
    s.record_fd = fds[0];
    s.reader = std::thread([&s] {
        char chunk[65536];
        for (;;) {
            ssize_t n = read(s.record_fd, chunk, sizeof chunk);
            if (n <= 0)
                break;
            auto now = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> g(s.lock);
            s.bytes.append(chunk, (size_t)n);
            s.arrivals.push_back({now, s.bytes.size()});
        }
    });
    // Linked to the sink's monitor once samples (silence) flow.
    if (!wait_until([&] { return s.recorded().size() >= 44100 * 4 / 10; }, 10)) {
        *why = "nothing came from the sink's monitor: " + read_file(s.dir + "/wireplumber.log") +
               read_file(recorder.err_path);
        return false;
    }
    return true;
}
