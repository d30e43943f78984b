// Offline capture: owns the virtual clock of a captured run, the read-back of its frames, the
// threads that write them out (PNG writers, or the pipe into an ffmpeg child) and its soundtrack.
// The buffer-object calls need their prototypes from the first GL header on.
#define GL_GLEXT_PROTOTYPES 1
#include "capture.h"

#include "fd_io.h"

#include "egl_context.h"
#include "main.h"
#include "message.h"
#include "options.h"
#include "png_write.h"
#include "sound.h"
#include "util.h"
#include "vorbis.h"
#include "xlib.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

static int width, height, fps;
// The span written, as frame numbers: [first_frame, end_frame). Every frame before it is drawn
// too, so that what carries from frame to frame is as in a live run.
static long first_frame, end_frame;
static long current_frame;
static long long virtual_ms;
static size_t frame_bytes;

static volatile sig_atomic_t stop_signal;
static std::atomic<bool> writer_failed;

void capture_span(int fps, double from, double to, long *first, long *end) {
    // Frame times are k / fps exactly; the small allowance keeps a --from given as a frame's own
    // time (30.05 at 20 fps) from falling just after it in binary.
    *first = (long)std::ceil(from * fps - 1e-7);
    *end = (long)std::ceil(to * fps - 1e-7);
}

static bool ends_with(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    return s.size() > n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

bool capture_is_video(const char *out) {
    std::string s = out;
    return ends_with(s, ".mp4") || ends_with(s, ".mkv") || ends_with(s, ".webm");
}

static long long virtual_clock() {
    return virtual_ms;
}

static void on_stop(int sig) {
    stop_signal = sig;
}

static bool stopping() {
    return stop_signal || writer_failed;
}

static int cpus_available() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

// ---- Frames on their way out: a fixed pool of buffers, handed from the renderer to the writers
// in the order they were drawn. The pool's size bounds how far rendering runs ahead.

struct Frame {
    std::vector<unsigned char> pixels; // RGBA, bottom row first, as GL reads them
    long index;                        // among the written frames, from 0
};

static std::mutex frames_lock;
static std::condition_variable frames_changed;
static std::vector<Frame *> free_frames;
static std::deque<Frame *> queued_frames;
static std::vector<Frame> frame_pool;
static bool no_more_frames;

// Waits are cut into short slices so that a stop request (a signal handler cannot notify a
// condition) is seen soon.
static const auto wait_slice = std::chrono::milliseconds(50);

static Frame *take_free_frame() {
    std::unique_lock<std::mutex> hold(frames_lock);
    while (free_frames.empty()) {
        if (stopping())
            return nullptr;
        frames_changed.wait_for(hold, wait_slice);
    }
    Frame *f = free_frames.back();
    free_frames.pop_back();
    return f;
}

static void queue_frame(Frame *f) {
    std::lock_guard<std::mutex> hold(frames_lock);
    queued_frames.push_back(f);
    frames_changed.notify_all();
}

// The next frame to write; null once there are no more, or on a stop (frames still queued then
// are dropped, never half written).
static Frame *next_queued_frame() {
    std::unique_lock<std::mutex> hold(frames_lock);
    for (;;) {
        if (stopping())
            return nullptr;
        if (!queued_frames.empty())
            break;
        if (no_more_frames)
            return nullptr;
        frames_changed.wait_for(hold, wait_slice);
    }
    Frame *f = queued_frames.front();
    queued_frames.pop_front();
    return f;
}

static void give_back(Frame *f) {
    std::lock_guard<std::mutex> hold(frames_lock);
    free_frames.push_back(f);
    frames_changed.notify_all();
}

static void end_of_frames() {
    std::lock_guard<std::mutex> hold(frames_lock);
    no_more_frames = true;
    frames_changed.notify_all();
}

static void make_pool(size_t count) {
    frame_pool.assign(count, Frame{});
    for (Frame &f : frame_pool) {
        f.pixels.resize(frame_bytes);
        free_frames.push_back(&f);
    }
}

// ---- Read-back. Each written frame is read into one of two pixel-buffer objects in turn and
// fetched from there one frame later, so that the read of frame k can complete while frame k+1
// is drawn instead of stalling the renderer.

static GLuint pack_buffers[2];

static void make_pack_buffers() {
    glGenBuffers(2, pack_buffers);
    for (GLuint b : pack_buffers) {
        glBindBuffer(GL_PIXEL_PACK_BUFFER, b);
        glBufferData(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)frame_bytes, nullptr, GL_STREAM_READ);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
}

static void fetch_frame(long index) {
    Frame *f = take_free_frame();
    if (!f)
        return;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pack_buffers[index & 1]);
    glGetBufferSubData(GL_PIXEL_PACK_BUFFER, 0, (GLsizeiptr)frame_bytes, f->pixels.data());
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    f->index = index;
    queue_frame(f);
}

// The frame seam's present: what a buffer swap is to the window.
static void read_back_frame() {
    if (current_frame < first_frame) {
        glFlush();
        return;
    }
    long index = current_frame - first_frame;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, pack_buffers[index & 1]);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (index > 0)
        fetch_frame(index - 1);
}

// ---- Writers.

static std::mutex report_lock;

// The first failure is the one reported; the others follow from it.
static void writer_error(const std::string &line) {
    std::lock_guard<std::mutex> hold(report_lock);
    if (!writer_failed)
        say_plovika("%s", line.c_str());
    writer_failed = true;
}

static std::string frames_folder;

// Each frame goes to a temporary name first, so that a frame under its own name is always whole.
static void png_writer() {
    std::vector<unsigned char> rgb(size_t(width) * height * 3);
    while (Frame *f = next_queued_frame()) {
        const unsigned char *p = f->pixels.data();
        for (size_t i = 0, n = size_t(width) * height; i < n; i++) {
            rgb[i * 3] = p[i * 4];
            rgb[i * 3 + 1] = p[i * 4 + 1];
            rgb[i * 3 + 2] = p[i * 4 + 2];
        }
        long index = f->index;
        give_back(f);
        char name[40];
        snprintf(name, sizeof name, "/frame_%06ld.png", index);
        std::string path = frames_folder + name, part = path + ".part";
        errno = 0;
        if (write_png(part, width, height, 3, rgb.data(), true, 1) &&
            rename(part.c_str(), path.c_str()) == 0)
            continue;
        int e = errno;
        unlink(part.c_str());
        writer_error("cannot write " + path + (e ? std::string(": ") + strerror(e) : ""));
    }
}

static int video_fd = -1;

static void video_writer() {
    while (Frame *f = next_queued_frame()) {
        bool ok = write_fully(video_fd, f->pixels.data(), frame_bytes);
        give_back(f);
        if (!ok) {
            writer_error("ffmpeg stopped taking frames");
            break;
        }
    }
}

// ---- Progress on standard error: a bar redrawn in place on a terminal, else a line per 10 %.

static bool progress_on_terminal;
static double progress_start, progress_drawn;
static int progress_tenths;

static void show_progress(long done, long total) {
    double now = monotonic_seconds();
    double elapsed = now - progress_start;
    double rate = elapsed > 0 ? done / elapsed : 0;
    long left = rate > 0 ? (long)((total - done) / rate + 0.5) : 0;
    if (progress_on_terminal) {
        if (done < total && now - progress_drawn < 0.1)
            return;
        progress_drawn = now;
        const int bar = 30;
        int filled = (int)(bar * done / std::max(1L, total));
        say_raw("\rcapture [%.*s%.*s] %ld/%ld frames, %.0f fps, %ld:%02ld left ", filled,
                "##############################", bar - filled, "..............................",
                done, total, rate, left / 60, left % 60);
        if (done == total)
            say_raw("\n");
    } else {
        int tenths = (int)(10 * done / std::max(1L, total));
        if (tenths <= progress_tenths)
            return;
        progress_tenths = tenths;
        say_raw("capture: %d%% (%ld/%ld frames, %.0f fps, %ld:%02ld left)\n", tenths * 10, done,
                total, rate, left / 60, left % 60);
    }
}

// ---- The soundtrack: the tune decoded by the player into the WAV file device, exactly what a
// sound device would be given, then cut to the captured span.

struct Pcm {
    int rate = 44100, channels = 2;
    std::string samples; // 16-bit little-endian, interleaved
};

static unsigned le16(const unsigned char *p) {
    return p[0] | p[1] << 8;
}
static unsigned long le32(const unsigned char *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | (unsigned long)p[3] << 24;
}

static bool read_wav(const std::string &path, Pcm *pcm) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    std::string bytes;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.append(chunk, n);
    fclose(f);
    const unsigned char *b = (const unsigned char *)bytes.data();
    if (bytes.size() < 12 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WAVE", 4) != 0)
        return false;
    bool have_format = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        unsigned long size = le32(b + at + 4);
        size_t body = at + 8;
        size_t have = std::min<size_t>(size, bytes.size() - body);
        if (memcmp(b + at, "fmt ", 4) == 0 && have >= 16) {
            pcm->channels = (int)le16(b + body + 2);
            pcm->rate = (int)le32(b + body + 4);
            have_format = le16(b + body + 14) == 16;
        } else if (memcmp(b + at, "data", 4) == 0) {
            pcm->samples = bytes.substr(body, have);
            return have_format && pcm->channels > 0 && pcm->rate > 0;
        }
        at = body + have + (have & 1);
    }
    return false;
}

static Pcm decoded_tune(const std::string &scratch) {
    Pcm pcm;
    sound_select("wav", scratch.c_str());
    int played = t_play_music();
    sound_select(nullptr);
    bool ok = played == MUSIC_PLAYED && read_wav(scratch, &pcm);
    unlink(scratch.c_str());
    if (!ok) {
        pcm = Pcm();
        say_plovika("the capture goes on with a silent soundtrack");
    }
    return pcm;
}

// The span's sound, through the same WAV device, under a temporary name renamed when whole. A
// tune shorter than the span is followed by silence, as the demo goes on silent after it ends.
static bool write_soundtrack(const std::string &path, const std::string &scratch) {
    Pcm pcm = decoded_tune(scratch);
    if (stop_signal)
        return false;
    size_t frame = size_t(pcm.channels) * 2;
    long long start = (long long)first_frame * pcm.rate / fps;
    long long end = (long long)end_frame * pcm.rate / fps;
    std::string span((size_t)(end - start) * frame, '\0');
    size_t from = (size_t)start * frame;
    if (from < pcm.samples.size())
        memcpy(&span[0], pcm.samples.data() + from,
               std::min(span.size(), pcm.samples.size() - from));
    std::string part = path + ".part";
    int rate = pcm.rate, channels = pcm.channels;
    errno = 0;
    bool ok = sound_wav.open(part.c_str(), &rate, &channels);
    if (ok) {
        ok = sound_wav.write_all(span.data(), span.size(), -1) == SOUND_DONE;
        sound_wav.close(false);
    }
    if (ok && rename(part.c_str(), path.c_str()) == 0)
        return true;
    int e = errno;
    unlink(part.c_str());
    say_plovika("cannot write %s%s%s", path.c_str(), e ? ": " : "", e ? strerror(e) : "");
    return false;
}

// ---- ffmpeg.

static pid_t ffmpeg_pid = -1;

// Encoder settings for the container OUT names: what every player plays (H.264 in yuv420p with
// AAC in mp4), and in webm what webm allows. x264's veryfast keeps well ahead of real time even
// on two cores, and the same preset everywhere gives the same file on every machine.
static std::vector<std::string> encoding_for(const std::string &out) {
    if (ends_with(out, ".webm"))
        return {"-c:v",     "libvpx-vp9", "-crf", "32",      "-b:v", "0",        "-deadline",
                "realtime", "-cpu-used",  "8",    "-row-mt", "1",    "-pix_fmt", "yuv420p",
                "-c:a",     "libopus",    "-b:a", "160k",    "-f",   "webm"};
    std::vector<std::string> video = {"-c:v", "libx264", "-preset",  "veryfast",
                                      "-crf", "18",      "-pix_fmt", "yuv420p"};
    if (ends_with(out, ".mkv")) {
        video.insert(video.end(), {"-c:a", "flac", "-f", "matroska"});
        return video;
    }
    video.insert(video.end(),
                 {"-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-f", "mp4"});
    return video;
}

// Starts ffmpeg reading raw frames from a pipe (as its descriptor 3) and the soundtrack from
// `wav`, writing `part`. Its own process group: a Ctrl+C at the terminal reaches only us, and we
// decide what becomes of the file.
static bool start_ffmpeg(const std::string &ffmpeg, const std::string &wav, const std::string &part,
                         const std::string &out) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        say_plovika("cannot make a pipe to ffmpeg: %s", strerror(errno));
        return false;
    }
    // The read end must not already be descriptor 3, where dup2 would keep its close-on-exec.
    int read_end = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    close(fds[0]);
    video_fd = fds[1];

    char size[32], rate[16];
    snprintf(size, sizeof size, "%dx%d", width, height);
    snprintf(rate, sizeof rate, "%d", fps);
    std::vector<std::string> args = {ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                     "-f", "rawvideo", "-pixel_format", "rgba", "-video_size", size,
                                     "-framerate", rate, "-i", "pipe:3", "-f", "wav", "-i", wav,
                                     "-map", "0:v", "-map", "1:a",
                                     // GL's rows come bottom first.
                                     "-vf", "vflip"};
    std::vector<std::string> enc = encoding_for(out);
    args.insert(args.end(), enc.begin(), enc.end());
    args.push_back(part);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end, 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETPGROUP);
    int e = posix_spawn(&ffmpeg_pid, ffmpeg.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(read_end);
    if (e != 0) {
        ffmpeg_pid = -1;
        close(video_fd);
        video_fd = -1;
        say_plovika("cannot start %s: %s", ffmpeg.c_str(), strerror(e));
        return false;
    }
    return true;
}

// Ends the pipe, and ffmpeg with it: normally by the end of its input, on a stop at once.
static int end_ffmpeg(bool abandon) {
    if (video_fd >= 0) {
        close(video_fd);
        video_fd = -1;
    }
    if (ffmpeg_pid < 0)
        return -1;
    if (abandon)
        kill(ffmpeg_pid, SIGKILL);
    int status = 0;
    while (waitpid(ffmpeg_pid, &status, 0) < 0 && errno == EINTR) {
    }
    ffmpeg_pid = -1;
    return status;
}

// ---- The run.

static struct sigaction previous_int, previous_term, previous_pipe;

static void catch_stops() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &previous_int);
    sigaction(SIGTERM, &sa, &previous_term);
    // A gone ffmpeg shows as a failed write, not as the end of this process.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous_pipe);
}

static void release_stops() {
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
    sigaction(SIGPIPE, &previous_pipe, nullptr);
}

// Draws every frame from 0 to the end of the span on the virtual clock, handing the span's
// frames to the writers. False when a stop or a writer's failure cut it short.
static bool render_frames() {
    clock_reading = virtual_clock;
    present_frame = read_back_frame;
    starttime = 0;
    progress_on_terminal = isatty(2);
    progress_start = monotonic_seconds();
    progress_drawn = 0;
    progress_tenths = 0;
    for (long k = 0; k < end_frame; k++) {
        if (stopping())
            return false;
        current_frame = k;
        virtual_ms = (long long)k * 1000 / fps;
        drawGLScene();
        show_progress(k + 1, end_frame);
    }
    fetch_frame(end_frame - 1 - first_frame);
    return !stopping();
}

static bool set_up_gl() {
    if (!egl_open(width, height))
        return false;
    // The 4:3 picture at the largest size that fits, centred between black bars.
    letterbox_scene = 1;
    useGLDrawable(width, height);
    initGL();
    make_pack_buffers();
    return true;
}

static void start_writers(int count, void (*writer)(), std::vector<std::thread> *threads) {
    for (int i = 0; i < count; i++)
        threads->emplace_back(writer);
}

static void join_writers(std::vector<std::thread> *threads) {
    end_of_frames();
    for (std::thread &t : *threads)
        t.join();
    threads->clear();
}

// A stop's line starts on a line of its own, after the bar.
static void say_stopped(const char *what, const std::string &out) {
    if (progress_on_terminal)
        say_raw("\n");
    say_plovika("capture stopped: %s%s", what, out.c_str());
}

static int stopped_status() {
    return stop_signal ? 128 + stop_signal : 1;
}

// On standard output, so that a script can take the last word as the file's name.
static void say_done(const std::string &out, double started) {
    double took = monotonic_seconds() - started;
    long frames = end_frame - first_frame;
    printf("%ld frames (%.2f s at %d fps, %dx%d), %ld drawn in %.1f s (%.0f a second): %s\n",
           frames, (double)frames / fps, fps, width, height, end_frame, took,
           took > 0 ? end_frame / took : 0, out.c_str());
}

static int capture_video(const std::string &out) {
    std::string ffmpeg = find_in_path("ffmpeg");
    if (ffmpeg.empty()) {
        say_plovika("a video capture needs ffmpeg, which is not installed (Debian "
                    "package ffmpeg); a folder name for OUT writes PNG frames instead");
        return 1;
    }
    std::string dir = folder_of(out), name = name_of(out);
    std::string tag = "." + name + "." + std::to_string(getpid());
    std::string part = dir + "/" + tag + ".part", wav = dir + "/" + tag + ".wav";
    // An unwritable folder is found before any work.
    int probe = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (probe < 0) {
        say_plovika("cannot write in %s: %s", dir.c_str(), strerror(errno));
        return 1;
    }
    close(probe);

    double started = monotonic_seconds();
    int status = 1;
    std::vector<std::thread> writers;
    if (write_soundtrack(wav, dir + "/" + tag + ".tune.wav") && set_up_gl() &&
        start_ffmpeg(ffmpeg, wav, part, out)) {
        make_pool(3);
        start_writers(1, video_writer, &writers);
        bool whole = render_frames();
        if (whole) {
            join_writers(&writers);
            whole = !stopping();
        }
        // A stop or a failure: ffmpeg goes first, so that a writer blocked on the pipe comes free.
        int ffmpeg_status = end_ffmpeg(!whole);
        join_writers(&writers);
        if (whole && WIFEXITED(ffmpeg_status) && WEXITSTATUS(ffmpeg_status) == 0 && !stop_signal) {
            if (rename(part.c_str(), out.c_str()) == 0) {
                status = 0;
            } else {
                say_plovika("cannot write %s: %s", out.c_str(), strerror(errno));
            }
        } else if (whole && !stop_signal) {
            say_plovika("ffmpeg could not write %s", out.c_str());
        }
        if (stop_signal)
            status = stopped_status();
    } else if (stop_signal) {
        status = stopped_status();
    }
    end_ffmpeg(true);
    unlink(wav.c_str());
    if (status != 0) {
        unlink(part.c_str());
        if (stop_signal)
            say_stopped("nothing written to ", out);
    } else {
        say_done(out, started);
    }
    return status;
}

static int capture_frames(const std::string &out) {
    struct stat st;
    if (stat(out.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            say_plovika("%s is a file, not a folder for the frames", out.c_str());
            return 1;
        }
    } else if (mkdir(out.c_str(), 0755) != 0) {
        say_plovika("cannot make the folder %s: %s", out.c_str(), strerror(errno));
        return 1;
    }
    frames_folder = out;
    double started = monotonic_seconds();
    if (!write_soundtrack(out + "/soundtrack.wav", out + "/.tune.wav.part"))
        return stop_signal ? stopped_status() : 1;
    if (!set_up_gl())
        return 1;
    // The renderer has a core of its own; the writers take the others, and share its core too
    // where there are few. Each writer holds a frame and its RGB copy: at the largest sizes the
    // memory they take, not the cores, sets how many there are.
    const double budget = 1024.0 * 1024 * 1024;
    int by_memory = std::max(1, (int)(budget / (frame_bytes * 1.75)));
    int writers_count = std::min(by_memory, std::max(2, cpus_available() - 1));
    make_pool((size_t)writers_count + 2);
    std::vector<std::thread> writers;
    start_writers(writers_count, png_writer, &writers);
    bool whole = render_frames();
    join_writers(&writers);
    if (stopping()) {
        if (stop_signal)
            say_stopped("the frames written so far are whole, in ", out);
        return stopped_status();
    }
    if (whole)
        say_done(out, started);
    return whole ? 0 : 1;
}

int capture_demo(const Options &options) {
    width = options.width;
    height = options.height;
    fps = options.fps;
    capture_span(fps, options.from, options.to, &first_frame, &end_frame);
    if (end_frame <= first_frame) {
        say_plovika("no frame at %d fps falls from --from %g up to --to %g", fps, options.from,
                    options.to);
        return 2;
    }
    frame_bytes = size_t(width) * height * 4;
    catch_stops();
    int status = capture_is_video(options.capture) ? capture_video(options.capture)
                                                   : capture_frames(options.capture);
    egl_close();
    release_stops();
    return status;
}
