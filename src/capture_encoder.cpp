// SPDX-License-Identifier: MIT
// The capture's encoder: owns the ffmpeg child, its pipes and its settings, the watch on what it
// says it encoded, and the rule that it never outlives the capture.
#include "capture_encoder.h"

#include "message.h"
#include "util.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

static bool ends_with(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    return s.size() > n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

int out_kind(const char *out) {
    std::string s = out;
    if (!s.empty() && s.back() == '/')
        return OUT_FRAMES;
    static const struct {
        const char *tail;
        int kind;
    } kinds[] = {{".mp4", OUT_MP4}, {".mov", OUT_MOV}, {".mkv", OUT_MKV}, {".webm", OUT_WEBM}};
    for (const auto &k : kinds)
        if (ends_with(s, k.tail))
            return k.kind;
    // A name with an extension of its own (x.gif, x.avi) is a file the user wants, not a folder;
    // "-" would be standard output, which no container here can be streamed to.
    std::string name = s.substr(s.find_last_of('/') + 1);
    size_t dot = name.find_last_of('.');
    if (name == "-" || (dot != std::string::npos && dot > 0 && dot + 1 < name.size()))
        return OUT_UNKNOWN;
    return OUT_FRAMES;
}

int encoder_pixels(const EncoderPlan &plan) {
    return plan.kind == OUT_MKV && plan.quality == QUALITY_MASTER ? PIXELS_RGB : PIXELS_YUV420;
}

// AAC and Opus at 48 kHz, as upload sites ask; the player's resampler takes the tune there.
int encoder_audio_rate(const EncoderPlan &) {
    return 48000;
}

static std::string str(int v) {
    return std::to_string(v);
}

static void append(std::vector<std::string> &a, const std::vector<std::string> &more) {
    a.insert(a.end(), more.begin(), more.end());
}

// The sound's encoder and its settings: AAC in mp4 and mov, FLAC in mkv, Opus in webm, and the
// samples as decoded in the lossless master.
static std::vector<std::string> audio_arguments(const EncoderPlan &p) {
    bool master = p.quality == QUALITY_MASTER;
    if (p.kind == OUT_WEBM)
        return {"-c:a", "libopus", "-b:a", master ? "384k" : "160k"};
    if (encoder_pixels(p) == PIXELS_RGB)
        return {"-c:a", "pcm_s16le"};
    if (p.kind == OUT_MKV)
        return {"-c:a", "flac"};
    return {"-c:a", "aac", "-profile:a", "aac_low", "-b:a", "384k"};
}

// The tags on the colours: the same on the input (so that nothing is converted) and on the
// output (so that the stream's own header carries them).
static std::vector<std::string> colour_arguments(bool rgb) {
    return {"-color_primaries",    "bt709",        "-color_trc",     "bt709", "-colorspace",
            rgb ? "rgb" : "bt709", "-color_range", rgb ? "pc" : "tv"};
}

// The two inputs, the frames on descriptor 3 and the sound on 4, with the progress report on 5.
static std::vector<std::string> input_arguments(const EncoderPlan &p, bool rgb) {
    std::vector<std::string> a = {"-hide_banner",
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-nostats",
                                  "-progress",
                                  "pipe:5",
                                  "-y",
                                  "-f",
                                  "rawvideo",
                                  "-pixel_format",
                                  rgb ? "rgb24" : "yuv420p",
                                  "-video_size",
                                  str(p.width) + "x" + str(p.height),
                                  "-framerate",
                                  str(p.fps)};
    append(a, colour_arguments(rgb));
    append(a, {"-i", "pipe:3", "-f", "s16le", "-ar", str(encoder_audio_rate(p)), "-ac", "2", "-i",
               "pipe:4", "-map", "0:v", "-map", "1:a", "-threads", str(std::max(1, p.threads))});
    return a;
}

// The encoder's priming comes before the first sample it is fed. Where the container says
// nothing of it (mp4 and mov without an edit list) a player plays it: so many of the span's
// first samples go, each later one keeping its own time, and the first packet starts at 0
// with the tune in step after the priming. WebM states Opus's priming, which players drop:
// the samples start that much later, so that the first packet starts at 0 as well, and the
// muxer has no reason to move every stream (the picture too) past a negative time.
static std::vector<std::string> priming_arguments(const EncoderPlan &p, long priming) {
    if (priming > 0 && p.kind == OUT_WEBM)
        return {"-af", "asetpts=PTS+" + std::to_string(priming) + "/SR/TB"};
    if (priming > 0)
        // A span shorter than the priming (a frame at 60 fps is 800 samples) keeps a sound
        // stream: a sample of silence where nothing is left.
        return {"-af", "atrim=start_sample=" + std::to_string(priming) + ",apad=whole_len=1"};
    return {};
}

// The picture's encoder, then the sound's, then the container.
static std::vector<std::string> codec_arguments(const EncoderPlan &p, bool rgb) {
    std::vector<std::string> a;
    // A closed GOP of half a second: every half second a frame that a cut or a seek can start at.
    std::string gop = str(std::max(1, p.fps / 2));
    std::vector<std::string> sound = audio_arguments(p);
    bool master = p.quality == QUALITY_MASTER;
    if (p.kind == OUT_WEBM) {
        append(a, {"-c:v", "libvpx-vp9", "-crf", master ? "15" : "32", "-b:v", "0", "-deadline",
                   master ? "good" : "realtime", "-cpu-used", master ? "2" : "8", "-row-mt", "1",
                   "-g", gop, "-pix_fmt", "yuv420p"});
        append(a, sound);
        append(a, {"-f", "webm"});
    } else if (rgb) {
        // Every pixel as drawn, losslessly; the sound uncompressed, as 16-bit PCM of the tune
        // at the 48 kHz that the player's resampler takes it to, as in every video.
        append(a, {"-c:v", "ffv1", "-level", "3", "-slices", "16", "-slicecrc", "1", "-g", gop,
                   "-pix_fmt", "bgr0"});
        append(a, sound);
        append(a, {"-f", "matroska"});
    } else {
        append(a, {"-c:v", "libx264", "-preset", master ? "slow" : "veryfast", "-crf",
                   master ? "10" : "18", "-pix_fmt", "yuv420p", "-g", gop, "-keyint_min", gop,
                   "-sc_threshold", "0", "-bf", "2", "-flags", "+cgop"});
        append(a, sound);
        if (p.kind == OUT_MKV) {
            append(a, {"-f", "matroska"});
        } else {
            // No edit list: the first frame is at 0 through negative composition offsets, and
            // the index goes to the front so that playing can start before the whole file is in.
            append(a, {"-use_editlist", "0", "-movflags", "+faststart+negative_cts_offsets", "-f",
                       p.kind == OUT_MOV ? "mov" : "mp4"});
        }
    }
    return a;
}

std::vector<std::string> encoder_arguments(const EncoderPlan &p, long priming) {
    bool rgb = encoder_pixels(p) == PIXELS_RGB;
    std::vector<std::string> a = input_arguments(p, rgb);
    append(a, colour_arguments(rgb));
    // Each chroma sample is the mean of its 2x2 pixels (capture_convert.cpp), and so sits at
    // their centre; a stream that said nothing would be taken as sited at the left.
    if (!rgb)
        append(a, {"-chroma_sample_location", "center"});
    append(a, priming_arguments(p, priming));
    append(a, codec_arguments(p, rgb));
    a.push_back(p.part);
    return a;
}

// A word for the shell, whatever it holds.
static std::string shell_quoted(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The priming of the sound's encoder as the encoder itself tells it: fed a few silent samples,
// its first packet starts that many samples before the first of them.
static long ask_priming(const std::string &ffmpeg, const EncoderPlan &p) {
    std::string command = shell_quoted(ffmpeg) + " -v error -nostdin -f s16le -ar " +
                          str(encoder_audio_rate(p)) + " -ac 2 -t 0.1 -i /dev/zero";
    for (const std::string &arg : audio_arguments(p))
        command += " " + shell_quoted(arg);
    command += " -f framecrc - 2>/dev/null";
    FILE *f = popen(command.c_str(), "r");
    if (!f)
        return -1;
    long num = 0, den = 0, pts = 0;
    bool have_base = false, have_pts = false;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "#tb 0: %ld/%ld", &num, &den) == 2)
            have_base = num > 0 && den > 0;
        else if (!have_pts && line[0] != '#' && sscanf(line, "0, %ld,", &pts) == 1)
            have_pts = true;
    }
    int status = pclose(f);
    if (status != 0 || !have_base || !have_pts || pts > 0)
        return -1;
    return -pts * num * encoder_audio_rate(p) / den;
}

long encoder_priming(const std::string &ffmpeg, const EncoderPlan &p) {
    long priming = ask_priming(ffmpeg, p);
    if (priming >= 0)
        return priming;
    // What ffmpeg's encoders have always put there: a frame of AAC, 6.5 ms of Opus.
    const std::vector<std::string> codec = audio_arguments(p);
    long known = codec[1] == "aac" ? 1024 : codec[1] == "libopus" ? 312 : 0;
    say_plovika("ffmpeg did not say how many samples its %s encoder puts first: taking %ld",
                codec[1].c_str(), known);
    return known;
}

std::string find_encoder() {
    return find_in_path("ffmpeg");
}

// The module's own state, in one record: the running ffmpeg and what it reports.
struct EncoderState {
    pid_t pid = -1;
    std::thread progress_reader;
    // What ffmpeg's progress report said last: frames encoded, and whether it said it ended.
    long reported_frames;
    bool reported_end;
};
static EncoderState encoder;

static void read_progress(int fd) {
    std::string pending;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(chunk, (size_t)n);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (line.rfind("frame=", 0) == 0)
                encoder.reported_frames = atol(line.c_str() + 6);
            else if (line == "progress=end")
                encoder.reported_end = true;
        }
    }
    close(fd);
}

// A descriptor at 10 or above, so that the child's dup2 onto 3, 4 and 5 never lands on one of
// its own sources.
static int high(int fd) {
    int h = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return h;
}

// The child's side of the fork: its descriptors and signals as ffmpeg expects them, then ffmpeg.
// Only system calls: the parent's other threads may hold any lock. The exec's errno goes to
// `failed_exec`.
[[noreturn]] static void exec_encoder(char *const *argv, const int sources[3], pid_t parent,
                                      int failed_exec) {
    // Killed with the capture, whatever kills it; a parent already gone is seen here.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    // Its own process group: a Ctrl+C at the terminal reaches only the capture, which
    // decides what becomes of the file.
    setpgid(0, 0);
    for (int fd = 0; fd < 3; fd++)
        dup2(sources[fd], 3 + fd);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0)
        dup2(null, 0);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM})
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, environ);
    int e = errno;
    if (write(failed_exec, &e, sizeof e) < 0) {
    }
    _exit(127);
}

// A larger pipe takes a frame in fewer, larger writes. The system's largest is as much as an
// ordinary user may ask for.
static void widen_pipe(int fd) {
    int largest = 1 << 20;
    if (FILE *f = fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (fscanf(f, "%d", &largest) != 1)
            largest = 1 << 20;
        fclose(f);
    }
    fcntl(fd, F_SETPIPE_SZ, std::min(largest, 16 << 20));
}

bool encoder_start(const std::string &ffmpeg, const EncoderPlan &plan, int *video_fd,
                   int *audio_fd) {
    return encoder_run(ffmpeg, encoder_arguments(plan, encoder_priming(ffmpeg, plan)), video_fd,
                       audio_fd);
}

bool encoder_run(const std::string &ffmpeg, std::vector<std::string> args, int *video_fd,
                 int *audio_fd) {
    int video[2], audio[2], progress[2], failed_exec[2];
    if (pipe2(video, O_CLOEXEC) != 0 || pipe2(audio, O_CLOEXEC) != 0 ||
        pipe2(progress, O_CLOEXEC) != 0 || pipe2(failed_exec, O_CLOEXEC) != 0) {
        say_plovika("cannot make the pipes to ffmpeg: %s", strerror(errno));
        return false;
    }
    int sources[3] = {high(video[0]), high(audio[0]), high(progress[1])};
    // Everything the child needs is made before the fork: between fork and exec it may only
    // make system calls.
    args.insert(args.begin(), ffmpeg);
    std::vector<char *> argv;
    for (std::string &s : args)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0)
        exec_encoder(argv.data(), sources, parent, failed_exec[1]);
    for (int fd : sources)
        close(fd);
    close(failed_exec[1]);
    int e = child < 0 ? errno : 0;
    if (child > 0 && read(failed_exec[0], &e, sizeof e) == (ssize_t)sizeof e) {
        waitpid(child, nullptr, 0);
        child = -1;
    }
    close(failed_exec[0]);
    if (child < 0) {
        for (int fd : {video[1], audio[1], progress[0]})
            close(fd);
        say_plovika("cannot start %s: %s", ffmpeg.c_str(), strerror(e));
        return false;
    }
    encoder.pid = child;
    encoder.reported_frames = 0;
    encoder.reported_end = false;
    encoder.progress_reader = std::thread(read_progress, progress[0]);
    widen_pipe(video[1]);
    *video_fd = video[1];
    *audio_fd = audio[1];
    return true;
}

bool encoder_finish(bool abandon, long frames, const std::string &out) {
    if (encoder.pid < 0)
        return false;
    if (abandon)
        kill(encoder.pid, SIGKILL);
    int status = 0;
    while (waitpid(encoder.pid, &status, 0) < 0 && errno == EINTR) {
    }
    encoder.pid = -1;
    if (encoder.progress_reader.joinable())
        encoder.progress_reader.join();
    if (abandon)
        return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        say_plovika("ffmpeg could not write %s", out.c_str());
        return false;
    }
    if (!encoder.reported_end || encoder.reported_frames != frames) {
        say_plovika("ffmpeg ended without writing the whole of %s (%ld of %ld frames)", out.c_str(),
                    encoder.reported_frames, frames);
        return false;
    }
    return true;
}
