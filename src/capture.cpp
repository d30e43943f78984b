// SPDX-License-Identifier: MIT
// Offline capture: owns the run of a capture (what OUT is, its temporaries and its folder, the
// share of the cores, progress, stops) around the frame pipeline, the encoder and the soundtrack.
#include "capture.h"

#include "capture_encoder.h"
#include "capture_frames.h"
#include "capture_memory.h"
#include "capture_pieces.h"
#include "capture_sound.h"
#include "egl_context.h"
#include "fd_io.h"
#include "main.h"
#include "message.h"
#include "options.h"
#include "png_load.h"
#include "png_write.h"
#include "util.h"
#include "vorbis.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The module's own state, in one record: one capture's plan, and where it has come to.
struct CaptureState {
    int width, height, fps, quality;
    // The span written, as frame numbers: [first_frame, end_frame). Every frame before it is
    // drawn too, so that what carries from frame to frame is as in a live run.
    long first_frame, end_frame;

    volatile sig_atomic_t stop_signal;
    // The span's pieces, drawn side by side in `pipelines` when there are more than one.
    std::vector<Piece> pieces;
    int pipelines = 1;

    // The progress line: on a terminal a bar, redrawn at most every 0.1 s; else a line per tenth.
    bool progress_on_terminal;
    double progress_start, progress_drawn;
    int progress_tenths;

    // The handlers that were there before the capture's own, put back when it ends.
    struct sigaction previous_int, previous_term, previous_hup, previous_pipe;

    // A video: the encoder's pipe for the frames.
    int video_fd = -1;
    // A video in pieces: each piece's file, and what every piece's process encodes with.
    std::vector<std::string> piece_files;
    std::string piece_encoder, piece_out;
    int piece_kind;

    // A folder of frames, and in a piece's process the number among the span's frames of its
    // first.
    std::string frames_folder;
    long frame_offset;
    // The soundtrack of a capture in pieces could not start: the pieces are stopped.
    bool pieces_abandoned;
};
static CaptureState job;

void capture_span(int fps, double from, double to, long *first, long *end) {
    // Frame times are k / fps exactly; the small allowance keeps a --from given as a frame's own
    // time (30.05 at 20 fps) from falling just after it in binary.
    *first = (long)std::ceil(from * fps - 1e-7);
    *end = (long)std::ceil(to * fps - 1e-7);
}

bool capture_is_video(const char *out) {
    int kind = out_kind(out);
    return kind != OUT_FRAMES && kind != OUT_UNKNOWN;
}

static void on_stop(int sig) {
    job.stop_signal = sig;
}

static bool stopping() {
    return job.stop_signal || soundtrack_failed();
}

static bool signalled() {
    return job.stop_signal != 0;
}

static bool at_once() {
    return true;
}

// ---- The share of the cores: one figure, the cores this process may run on, split between the
// GL driver's threads, the converters or PNG writers, and the encoder, so that together they
// never ask for more than there are.

// The shares were measured (docs/benchmarks.md): llvmpipe's threads meet at the end of every frame,
// so the drawing gets a larger share than its part of the work, and x264's threads, which often
// wait on each other, may ask for a few more than are left. A core stays for the drawing thread.
CoreShare share_cores(bool video, int width, int height) {
    cpu_set_t set;
    int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                            : (int)sysconf(_SC_NPROCESSORS_ONLN);
    return share_cores_of(cores, video, width, height);
}

CoreShare share_cores_of(int cores, bool video, int width, int height) {
    CoreShare b;
    b.cores = std::max(1, cores);
    if (video) {
        b.driver = std::max(1, (3 * b.cores + 4) / 8);
        b.workers = std::max(1, (b.cores + 4) / 8);
        // x264 needs two threads at least to overlap its own frames.
        b.encoder = std::max(2, 3 * b.cores / 4);
    } else {
        // The PNG writers run at nice 10 and take what the drawing leaves, so the drawing may
        // have most of the cores. Small frames have too few of llvmpipe's 64x64 tiles to keep
        // many threads busy between their meetings at each frame's end: on 16 cores at 640x480
        // (80 tiles) 7 threads took 2.15-2.31 s, 9 2.45-2.49 s and 12 2.54-2.62 s, where at
        // 1080p and 4K 12 were as fast as 15 and faster than 7.
        long tiles = long((width + 63) / 64) * ((height + 63) / 64);
        long most = std::min<long>({b.cores - 1L, 3L * b.cores / 4, tiles / 11});
        b.driver = std::max(1, (int)most);
        b.workers = std::max(2, b.cores / 2);
        b.encoder = 0;
    }
    return b;
}

// Mesa's software renderer takes its thread count from the environment when it loads, so this
// comes before the first EGL call. A count the user set stays.
void share_with_driver(const CoreShare &b) {
    setenv("LP_NUM_THREADS", std::to_string(b.driver).c_str(), 0);
}

// ---- Progress on standard error: a bar redrawn in place on a terminal, else a line per 10 %.

static void show_progress(long done, long total) {
    double now = monotonic_seconds();
    double elapsed = now - job.progress_start;
    double rate = elapsed > 0 ? done / elapsed : 0;
    long left = rate > 0 ? (long)((total - done) / rate + 0.5) : 0;
    if (job.progress_on_terminal) {
        if (done < total && now - job.progress_drawn < 0.1)
            return;
        job.progress_drawn = now;
        const int bar = 30;
        int filled = (int)(bar * done / std::max(1L, total));
        say_raw("\rcapture [%.*s%.*s] %ld/%ld frames, %.0f fps, %ld:%02ld left ", filled,
                "##############################", bar - filled, "..............................",
                done, total, rate, left / 60, left % 60);
        if (done == total)
            say_raw("\n");
    } else {
        int tenths = (int)(10 * done / std::max(1L, total));
        if (tenths <= job.progress_tenths)
            return;
        job.progress_tenths = tenths;
        say_raw("capture: %d%% (%ld/%ld frames, %.0f fps, %ld:%02ld left)\n", tenths * 10, done,
                total, rate, left / 60, left % 60);
    }
}

static void start_progress() {
    job.progress_on_terminal = isatty(2);
    job.progress_start = monotonic_seconds();
    job.progress_drawn = 0;
    job.progress_tenths = 0;
}

// ---- Stops.

static void catch_stops() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &job.previous_int);
    sigaction(SIGTERM, &sa, &job.previous_term);
    // A closed terminal ends the capture as a Ctrl+C does.
    sigaction(SIGHUP, &sa, &job.previous_hup);
    // A gone ffmpeg shows as a failed write, not as the end of this process.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &job.previous_pipe);
}

static void release_stops() {
    sigaction(SIGINT, &job.previous_int, nullptr);
    sigaction(SIGTERM, &job.previous_term, nullptr);
    sigaction(SIGHUP, &job.previous_hup, nullptr);
    sigaction(SIGPIPE, &job.previous_pipe, nullptr);
}

// A stop's line starts on a line of its own, after the bar.
static void say_stopped(const char *what, const std::string &out) {
    if (job.progress_on_terminal)
        say_raw("\n");
    say_plovika("capture stopped: %s%s", what, out.c_str());
}

static int stopped_status() {
    return job.stop_signal ? 128 + job.stop_signal : 1;
}

// On standard output, so that a script can take the last word as the file's name.
static void say_done(const std::string &out, double started) {
    double took = monotonic_seconds() - started;
    long frames = job.end_frame - job.first_frame;
    std::string side =
        job.pieces.size() > 1 ? " in " + std::to_string(job.pieces.size()) + " pieces" : "";
    printf("%ld frames (%.2f s at %d fps, %dx%d), %ld drawn in %.1f s (%.0f a second)%s: %s\n",
           frames, (double)frames / job.fps, job.fps, job.width, job.height, frames, took,
           took > 0 ? frames / took : 0, side.c_str(), out.c_str());
}

// ---- GL and the demo's files.

bool open_capture_gl(int width, int height, volatile sig_atomic_t *stop) {
    start_scene_picture_decoding();
    bool opened = egl_open(width, height);
    if (!wait_for_pictures(stop) || !opened)
        return false;
    FrameDriver driver = frame_driver();
    driver.width = width;
    driver.height = height;
    driver.letterbox = 1;
    use_frame_driver(driver);
    initGL();
    return true;
}

// A picture that could not be loaded would be a blank in every frame of it, so the capture ends
// there. The encoder has been started by now: no fork comes after this.
static bool set_up_gl(const std::string &out) {
    int failed_before = pictures_failed;
    if (!open_capture_gl(job.width, job.height, &job.stop_signal))
        return false;
    if (pictures_failed != failed_before) {
        say_plovika("the capture needs every picture; nothing written to %s", out.c_str());
        return false;
    }
    return true;
}

// Only a regular file is opened as the tune: a FIFO that nobody writes would hold the open
// for ever, and a device has no end.
static bool tune_is_a_file(const std::string &path) {
    struct stat st;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    bool file = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int e = errno;
    if (fd >= 0)
        close(fd);
    if (!file)
        say_plovika("the tune %s cannot be played for the soundtrack: %s", path.c_str(),
                    fd < 0 ? strerror(e) : "not a regular file");
    return file;
}

static std::string tune_path() {
    char cwd[4096];
    std::string dir = getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" : "";
    return dir + music_path;
}

// ---- A video.

// The frames go out whole, waiting on a full pipe only as long as no stop comes.
static bool write_video_frame(long, const unsigned char *data, size_t size) {
    while (size > 0) {
        if (stopping())
            return false;
        struct pollfd p = {job.video_fd, POLLOUT, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t n = write(job.video_fd, data, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            say_plovika("ffmpeg stopped taking frames");
            return false;
        }
        data += n;
        size -= (size_t)n;
    }
    return true;
}

// Temporaries are named after OUT and the run's process, and held locked for the whole run: a
// temporary of OUT that nobody holds is what a killed run left, and goes.
static void clear_stale_temporaries(const std::string &dir, const std::string &name) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::string prefix = "." + name + ".";
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind(prefix, 0) != 0 || n.size() < prefix.size() + 6 ||
            n.compare(n.size() - 5, 5, ".part") != 0)
            continue;
        std::string path = dir + "/" + n;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlink(path.c_str());
        close(fd);
    }
    closedir(d);
}

// Draws frames [first, end) of the span in the current GL context into the encoder's pipe.
static bool draw_video(const EncoderPlan &plan, long first, long end, int workers,
                       void (*progress)(long, long)) {
    fcntl(job.video_fd, F_SETFL, fcntl(job.video_fd, F_GETFL) | O_NONBLOCK);
    FramePlan frames = {job.width, job.height,
                        job.fps,   first,
                        end,       encoder_pixels(plan) == PIXELS_YUV420,
                        workers,   true,
                        false,     write_video_frame,
                        stopping,  progress};
    return render_frames(frames) == end - first && !stopping();
}

// ---- A capture in pieces side by side (capture_pieces.h): each piece's process draws and
// encodes its frames as one pipeline would, the same frames, and the join copies them.

static int piece_status(bool whole) {
    return job.stop_signal ? 128 + job.stop_signal : whole ? 0 : 1;
}

// In a piece's process: its frames into an encoder of its own, the video alone.
static int video_piece(int i) {
    const Piece &p = job.pieces[i];
    CoreShare budget = share_cores_of(p.cores, true, job.width, job.height);
    share_with_driver(budget);
    EncoderPlan plan = {job.piece_kind, job.quality,    job.width,         job.height,
                        job.fps,        budget.encoder, job.piece_files[i]};
    int audio_fd = -1;
    bool running =
        encoder_run(job.piece_encoder, piece_arguments(encoder_arguments(plan, 0), plan.part),
                    &job.video_fd, &audio_fd);
    bool whole = false;
    if (running) {
        close(audio_fd);
        whole = set_up_gl(job.piece_out) &&
                draw_video(plan, p.first, p.end, budget.workers, piece_drew);
    }
    if (job.video_fd >= 0)
        close(job.video_fd);
    job.video_fd = -1;
    whole = running && encoder_finish(!whole, p.end - p.first, job.piece_out) && whole;
    egl_close();
    return piece_status(whole);
}

// A temporary beside OUT's, held locked as it is; -1 after one line.
static int hold_temporary(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        say_plovika("cannot write %s: %s", path.c_str(), strerror(errno));
    else
        flock(fd, LOCK_EX);
    return fd;
}

// The join: ffmpeg copies the pieces named in `list` into `part` and encodes the sound beside them.
static bool join_pieces(const std::string &ffmpeg, int kind, const std::string &list,
                        const std::string &part, const std::string &out,
                        const std::string &tune_file) {
    // An MP4 track's time scale is the frame rate doubled up to 10000 or more.
    int timescale = 0;
    if (kind == OUT_MP4 || kind == OUT_MOV)
        for (timescale = job.fps; timescale < 10000;)
            timescale *= 2;
    EncoderPlan plan = {
        kind, job.quality, job.width, job.height, job.fps, share_cores(true, 0, 0).encoder, part};
    int audio_fd = -1;
    bool running = encoder_run(
        ffmpeg,
        join_arguments(encoder_arguments(plan, encoder_priming(ffmpeg, plan)), list, timescale),
        &job.video_fd, &audio_fd);
    close(job.video_fd);
    job.video_fd = -1;
    bool sound =
        running &&
        soundtrack_start(tune_file, audio_fd, SOUNDTRACK_RAW, "ffmpeg", encoder_audio_rate(plan),
                         job.first_frame, job.end_frame, job.fps) &&
        soundtrack_finish(signalled) == 1;
    return running && encoder_finish(!sound, job.end_frame - job.first_frame, out) && sound;
}

// The pieces side by side into temporaries beside `part`, then joined into `part` with the
// soundtrack, which is encoded once for the whole span. True when `part` is whole.
static bool video_in_pieces(const std::string &ffmpeg, int kind, const std::string &part,
                            const std::string &out) {
    job.piece_encoder = ffmpeg;
    job.piece_out = out;
    job.piece_kind = kind;
    std::string stem = part.substr(0, part.size() - 5), list = stem + ".list.part";
    std::vector<std::string> names;
    std::vector<long> lengths;
    std::vector<int> held = {hold_temporary(list)};
    job.piece_files.clear();
    for (size_t i = 0; i < job.pieces.size(); i++) {
        job.piece_files.push_back(stem + "." + std::to_string(i) + ".part");
        names.push_back(name_of(job.piece_files.back()));
        lengths.push_back(job.pieces[i].end - job.pieces[i].first);
        held.push_back(hold_temporary(job.piece_files.back()));
    }
    std::string tune_file = tune_path();
    bool whole = std::find(held.begin(), held.end(), -1) == held.end() && tune_is_a_file(tune_file);
    start_progress();
    whole = whole && start_pieces(job.pieces, job.pipelines, video_piece) &&
            wait_pieces(stopping, show_progress);
    std::string text = concat_list(names, lengths, job.fps);
    if (whole && !write_fully(held[0], text.data(), text.size())) {
        say_plovika("cannot write %s: %s", list.c_str(), strerror(errno));
        whole = false;
    }
    if (whole)
        whole = join_pieces(ffmpeg, kind, list, part, out, tune_file);
    for (size_t i = 0; i < held.size(); i++) {
        unlink(i == 0 ? list.c_str() : job.piece_files[i - 1].c_str());
        if (held[i] >= 0)
            close(held[i]);
    }
    return whole;
}

static int end_video(bool made, const std::string &part, const std::string &out, int hold,
                     double started);

static int capture_video(const std::string &out, int kind) {
    std::string ffmpeg = find_encoder();
    if (ffmpeg.empty()) {
        say_plovika("a video capture needs ffmpeg, which is not installed (Debian "
                    "package ffmpeg); a folder name for OUT writes PNG frames instead");
        return 1;
    }
    std::string dir = folder_of(out), name = name_of(out);
    std::string part = dir + "/." + name + "." + std::to_string(getpid()) + ".part";
    clear_stale_temporaries(dir, name);
    // An unwritable folder is found before any work.
    int hold = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (hold < 0) {
        say_plovika("cannot write in %s: %s", dir.c_str(), strerror(errno));
        return 1;
    }
    flock(hold, LOCK_EX);

    CoreShare budget = share_cores(true, job.width, job.height);
    double started = monotonic_seconds();
    job.pieces = plan_pieces(job.first_frame, job.end_frame, std::max(1, job.fps / 2), budget.cores,
                             job.width, job.height, 3, &job.pipelines);
    if (job.pieces.size() > 1)
        return end_video(video_in_pieces(ffmpeg, kind, part, out), part, out, hold, started);
    share_with_driver(budget);
    EncoderPlan plan = {kind, job.quality, job.width, job.height, job.fps, budget.encoder, part};
    int audio_fd = -1;
    // The encoder starts before any GL context exists, so that the fork copies no driver threads.
    bool running = encoder_start(ffmpeg, plan, &job.video_fd, &audio_fd);
    bool whole = false;
    std::string tune_file = tune_path();
    bool tune = running && tune_is_a_file(tune_file);
    if (running && !tune)
        close(audio_fd);
    if (tune &&
        soundtrack_start(tune_file, audio_fd, SOUNDTRACK_RAW, "ffmpeg", encoder_audio_rate(plan),
                         job.first_frame, job.end_frame, job.fps) &&
        set_up_gl(out)) {
        start_progress();
        whole = draw_video(plan, job.first_frame, job.end_frame, budget.workers, show_progress);
    }
    if (job.video_fd >= 0)
        close(job.video_fd);
    job.video_fd = -1;
    // The sound of a whole run is all but written by now; a stopped one ends at its next write.
    bool sound = soundtrack_finish(whole ? signalled : at_once) == 1;
    whole = whole && sound;
    return end_video(running && encoder_finish(!whole, job.end_frame - job.first_frame, out) &&
                         whole,
                     part, out, hold, started);
}

// OUT from the temporary the encoder made (`made`), or nothing, and the line that says so.
static int end_video(bool made, const std::string &part, const std::string &out, int hold,
                     double started) {
    int status = 1;
    if (made) {
        if (rename(part.c_str(), out.c_str()) == 0)
            status = 0;
        else
            say_plovika("cannot write %s: %s", out.c_str(), strerror(errno));
    }
    if (job.stop_signal)
        status = stopped_status();
    if (status != 0) {
        unlink(part.c_str());
        if (job.stop_signal)
            say_stopped("nothing written to ", out);
    } else {
        say_done(out, started);
    }
    close(hold);
    return status;
}

// ---- A folder of frames.

// Each frame goes to a temporary name first, so that a frame under its own name is always whole.
static bool write_frame_png(long index, const unsigned char *rgb, size_t) {
    char name[40];
    snprintf(name, sizeof name, "/frame_%06ld.png", index + job.frame_offset);
    std::string path = job.frames_folder + name, part = path + ".part";
    errno = 0;
    if (write_png(part, job.width, job.height, 3, rgb, false, 1) &&
        rename(part.c_str(), path.c_str()) == 0)
        return true;
    int e = errno;
    unlink(part.c_str());
    say_plovika("cannot write %s%s%s", path.c_str(), e ? ": " : "", e ? strerror(e) : "");
    return false;
}

static bool is_frame_name(const std::string &n) {
    return n.rfind("frame_", 0) == 0 &&
           (n.size() > 4 && (n.compare(n.size() - 4, 4, ".png") == 0 ||
                             n.compare(n.size() - 9, 9, ".png.part") == 0));
}

static const char *const marker_name = ".plovika-capture";

// The marker says the frames in a folder are a capture's own, to be replaced by the next
// capture into it; frames without it are somebody else's, and the folder is refused. The marker
// is held locked for the run, so that two captures never write one folder at once.
static int claim_folder(const std::string &out) {
    std::string marker = out + "/" + marker_name;
    bool ours = access(marker.c_str(), F_OK) == 0;
    std::vector<std::string> old;
    if (DIR *d = opendir(out.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (is_frame_name(n) || n == "soundtrack.wav" || n == "soundtrack.wav.part")
                old.push_back(n);
        }
        closedir(d);
    }
    if (!old.empty() && !ours) {
        say_plovika("%s already holds frames that are not a capture's own; name another "
                    "folder or empty this one",
                    out.c_str());
        return -1;
    }
    int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        say_plovika("cannot write in %s: %s", out.c_str(), strerror(errno));
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        say_plovika("another capture is writing into %s", out.c_str());
        close(fd);
        return -1;
    }
    static const char text[] = "The frames in this folder were written by plovika --capture; "
                               "the next capture into it replaces them.\n";
    if (ftruncate(fd, 0) != 0 || !write_fully(fd, text, sizeof text - 1)) {
        say_plovika("cannot write in %s: %s", out.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    for (const std::string &n : old)
        unlink((out + "/" + n).c_str());
    return fd;
}

// Frames beyond the first `count` that an interrupted run wrote out of turn go, so that what is
// left is the frames from 0 without a gap. Within each piece's frames, those written lie within
// a few of each other: 1024 missing in a row end its search.
static void remove_frames_from(long count) {
    for (const Piece &p : job.pieces) {
        long last = std::max(count, p.first - job.first_frame);
        for (long i = last; i < p.end - job.first_frame; i++) {
            char name[40];
            snprintf(name, sizeof name, "/frame_%06ld.png", i);
            std::string path = job.frames_folder + name;
            unlink((path + ".part").c_str());
            if (unlink(path.c_str()) == 0)
                last = i;
            else if (errno == ENOENT && i > last + 1024)
                break;
        }
    }
}

// Each writer holds a frame and its RGB copy: at the largest sizes the memory they take, not
// the cores, sets how many there are; the pieces side by side share it.
static void draw_frames(long first, long end, int workers, void (*progress)(long, long),
                        long *written) {
    const double memory = 1024.0 * 1024 * 1024 / job.pipelines;
    int by_memory = std::max(1, (int)(memory / (double(job.width) * job.height * 7)));
    FramePlan frames = {job.width,
                        job.height,
                        job.fps,
                        first,
                        end,
                        false,
                        std::min(by_memory, workers),
                        false,
                        true,
                        write_frame_png,
                        stopping,
                        progress};
    *written = render_frames(frames);
}

// In a piece's process: its frames into the folder under their numbers in the span.
static int frames_piece(int i) {
    const Piece &p = job.pieces[i];
    CoreShare budget = share_cores_of(p.cores, false, job.width, job.height);
    share_with_driver(budget);
    job.frame_offset = p.first - job.first_frame;
    long written = 0;
    if (set_up_gl(job.frames_folder))
        draw_frames(p.first, p.end, budget.workers, piece_drew, &written);
    egl_close();
    return piece_status(written == p.end - p.first && !stopping());
}

static bool pieces_stopping() {
    return job.pieces_abandoned || stopping();
}

// The pieces side by side into the folder, the soundtrack beside them; `written` gets how many
// frames from the span's first are there without a gap (a killed piece says nothing, and each
// frame under its own name is whole).
static bool frames_in_pieces(const std::string &tune_file, int wav_fd, const std::string &wav,
                             int rate, long *written) {
    start_progress();
    if (!start_pieces(job.pieces, job.pipelines, frames_piece)) {
        close(wav_fd);
        return false;
    }
    // Started after the fork, so that no piece copies its thread.
    job.pieces_abandoned = !soundtrack_start(tune_file, wav_fd, SOUNDTRACK_WAV, wav, rate,
                                             job.first_frame, job.end_frame, job.fps);
    bool whole = wait_pieces(pieces_stopping, show_progress) && !job.pieces_abandoned;
    for (*written = 0; *written < job.end_frame - job.first_frame; ++*written) {
        char name[40];
        snprintf(name, sizeof name, "/frame_%06ld.png", *written);
        if (access((job.frames_folder + name).c_str(), F_OK) != 0)
            break;
    }
    return whole;
}

static bool make_frames_folder(const std::string &out) {
    struct stat st;
    if (stat(out.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            say_plovika("%s is a file, not a folder for the frames", out.c_str());
            return false;
        }
    } else if (mkdir(out.c_str(), 0755) != 0) {
        say_plovika("cannot make the folder %s: %s", out.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The folder's end: the soundtrack named when every frame and its sound are there; after a stop
// the frames written so far with the sound of just those; else no frame at all.
static int end_frames(bool whole, int sound, long written, const std::string &out,
                      const std::string &wav, const std::string &wav_part, int rate) {
    int status = 1;
    if (whole && sound == 1) {
        if (rename(wav_part.c_str(), wav.c_str()) == 0)
            status = 0;
        else
            say_plovika("cannot write %s: %s", wav.c_str(), strerror(errno));
    } else if (job.stop_signal) {
        remove_frames_from(written);
        if (sound != 0 &&
            soundtrack_cut(wav_part, job.first_frame, job.first_frame + written, job.fps, rate))
            rename(wav_part.c_str(), wav.c_str());
        status = stopped_status();
        say_stopped("the frames written so far are whole, with their sound, in ", out);
    } else {
        remove_frames_from(0);
    }
    unlink(wav_part.c_str());
    return status;
}

static int capture_frames(const std::string &out) {
    if (!make_frames_folder(out))
        return 1;
    job.frames_folder = out;
    int marker = claim_folder(out);
    if (marker < 0)
        return 1;
    CoreShare budget = share_cores(false, job.width, job.height);
    // One piece for each pipeline: the soundtrack's thread starts once they all have.
    job.pieces = plan_pieces(job.first_frame, job.end_frame, 1, budget.cores, job.width, job.height,
                             1, &job.pipelines);
    if (job.pieces.size() == 1)
        share_with_driver(budget);
    const int rate = 44100;
    std::string wav = out + "/soundtrack.wav", wav_part = wav + ".part";
    int wav_fd = open(wav_part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (wav_fd < 0) {
        say_plovika("cannot write %s: %s", wav.c_str(), strerror(errno));
        close(marker);
        return 1;
    }
    double started = monotonic_seconds();
    long written = 0;
    bool whole = false;
    std::string tune_file = tune_path();
    bool tune = tune_is_a_file(tune_file);
    if (!tune)
        close(wav_fd);
    if (tune && job.pieces.size() > 1) {
        whole = frames_in_pieces(tune_file, wav_fd, wav, rate, &written);
    } else if (tune &&
               soundtrack_start(tune_file, wav_fd, SOUNDTRACK_WAV, wav, rate, job.first_frame,
                                job.end_frame, job.fps) &&
               set_up_gl(out)) {
        start_progress();
        draw_frames(job.first_frame, job.end_frame, budget.workers, show_progress, &written);
        whole = written == job.end_frame - job.first_frame && !stopping();
    }
    int sound = soundtrack_finish(whole ? signalled : at_once);
    int status = end_frames(whole, sound, written, out, wav, wav_part, rate);
    if (status == 0)
        say_done(out, started);
    close(marker);
    return status;
}

int capture_demo(const Options &options) {
    job.width = options.width;
    job.height = options.height;
    job.fps = options.fps;
    job.quality = options.quality;
    int kind = out_kind(options.capture);
    if (kind == OUT_UNKNOWN) {
        say_plovika("cannot capture into %s: OUT ends in .mp4, .mov, .mkv or .webm for a "
                    "video, or names a folder for PNG frames",
                    options.capture);
        return 2;
    }
    capture_span(job.fps, options.from, options.to, &job.first_frame, &job.end_frame);
    if (job.end_frame <= job.first_frame) {
        say_plovika("no frame at %d fps falls from --from %g up to --to %g", job.fps, options.from,
                    options.to);
        return 2;
    }
    catch_stops();
    end_captures_out_of_memory();
    int status =
        kind == OUT_FRAMES ? capture_frames(options.capture) : capture_video(options.capture, kind);
    egl_close();
    release_stops();
    // A thread still stuck in opening the tune cannot be joined, and the exit's own clean-up
    // (static destructors, the leak checker's stop of every thread) must not wait on it.
    if (soundtrack_left_running()) {
        fflush(stdout);
        _exit(status);
    }
    return status;
}
