// SPDX-License-Identifier: MIT
// The offline capture, run as the program without any display: the same frames and samples on
// every run, videos with the right frames, rate, size and sound, the 4:3 picture between bars on
// a wide frame, nothing that looks whole after an interruption, and one line for each mistake.
#include <gtest/gtest.h>

#include "capture.h"
#include "capture_run.h"
#include "demo.h"
#include "main.h"
#include "png_read.h"
#include "strace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

std::string frame_name(int i) {
    char name[32];
    snprintf(name, sizeof name, "frame_%06d.png", i);
    return name;
}

// ffprobe's answer for one entry of one stream ("v:0", "a:0"), as text.
std::string probe(const std::string &file, const std::string &stream, const std::string &entry) {
    RunResult r = run({"ffprobe", "-v", "error", "-select_streams", stream, "-count_frames",
                       "-show_entries", "stream=" + entry, "-of", "default=nw=1:nk=1", file});
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(CaptureSpan, FramesOfTheSpan) {
    struct Case {
        int fps;
        double from, to;
        long first, end;
    } cases[] = {
        {60, 0, 70, 0, 4200},
        {60, 3, 3.001, 180, 181},
        // A span between two frame times holds none.
        {60, 1.001, 1.002, 61, 61},
        {20, 30.05, 30.1, 601, 602},
        {7, 1, 2, 7, 14},
        {24, 0.5, 1, 12, 24},
    };
    for (const Case &c : cases) {
        long first = -1, end = -1;
        capture_span(c.fps, c.from, c.to, &first, &end);
        EXPECT_EQ(first, c.first) << c.fps << " " << c.from;
        EXPECT_EQ(end, c.end) << c.fps << " " << c.to;
    }
    EXPECT_TRUE(capture_is_video("a/b.mp4"));
    EXPECT_TRUE(capture_is_video("B.MKV"));
    EXPECT_TRUE(capture_is_video("x.webm"));
    EXPECT_FALSE(capture_is_video("frames"));
    EXPECT_FALSE(capture_is_video("mp4"));
    EXPECT_FALSE(capture_is_video("x.mp4/"));
}

// The span runs over the random phase of 28-32 s, the flash that lags a frame and the cut to
// the picture at 32 s, all of which depend on every frame before.
TEST(Capture, TwoCapturesAreTheSameFrameForFrameAndSampleForSample) {
    ScratchDir dir{"twice"};
    std::vector<std::string> span = {"--fps",  "30",   "--size", "320x240",
                                     "--from", "27.5", "--to",   "33"};
    for (const char *out : {"one", "two"}) {
        std::vector<std::string> args = {"--capture", out};
        args.insert(args.end(), span.begin(), span.end());
        RunResult r = run_plovika(args, dir.path);
        ASSERT_TRUE(exited_with(r.status, 0)) << r.err;
    }
    std::vector<std::string> names = names_in(dir.path + "/one");
    ASSERT_EQ(names.size(), 1 + 165u + 1);
    EXPECT_EQ(names, names_in(dir.path + "/two"));
    EXPECT_EQ(names.front(), ".plovika-capture");
    EXPECT_EQ(names[1], frame_name(0));
    EXPECT_EQ(names[165], frame_name(164));
    EXPECT_EQ(names.back(), "soundtrack.wav");
    for (const std::string &n : names) {
        std::string a = read_file(dir.path + "/one/" + n), b = read_file(dir.path + "/two/" + n);
        EXPECT_FALSE(a.empty()) << n;
        EXPECT_TRUE(a == b) << n << " differs";
    }
    // 5.5 s of 44.1 kHz stereo after a 44-byte header, and not silent: the tune plays there.
    std::string wav = read_file(dir.path + "/one/soundtrack.wav");
    ASSERT_EQ(wav.size(), 44u + 5.5 * 44100 * 4);
    EXPECT_NE(wav.find_first_not_of('\0', 44), std::string::npos);
}

TEST(Capture, Mp4HasTheFramesRateSizeAndSound) {
    ScratchDir dir{"mp4"};
    RunResult r = run_plovika({"--capture", "two.mp4", "--to", "2"}, dir.path);
    ASSERT_TRUE(exited_with(r.status, 0)) << r.err;
    std::string file = dir.path + "/two.mp4";
    EXPECT_EQ(probe(file, "v:0", "codec_name"), "h264");
    EXPECT_EQ(probe(file, "v:0", "pix_fmt"), "yuv420p");
    EXPECT_EQ(probe(file, "v:0", "width"), "640");
    EXPECT_EQ(probe(file, "v:0", "height"), "480");
    EXPECT_EQ(probe(file, "v:0", "r_frame_rate"), "60/1");
    EXPECT_EQ(probe(file, "v:0", "nb_read_frames"), "120");
    EXPECT_EQ(probe(file, "a:0", "codec_name"), "aac");
    EXPECT_EQ(probe(file, "a:0", "sample_rate"), "48000");
    EXPECT_EQ(probe(file, "a:0", "channels"), "2");
    EXPECT_NEAR(atof(probe(file, "a:0", "duration").c_str()), 2.0, 0.05);
    // Only the video is left in the folder: no soundtrack or partial file of the run.
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"two.mp4"});
}

struct Rgb {
    std::vector<unsigned char> px;
    int w = 0, h = 0;
    const unsigned char *at(int x, int y) const {
        return &px[(size_t(y) * w + x) * 3];
    }
};

Rgb png(const std::string &path) {
    Rgb p;
    EXPECT_TRUE(read_png_rgb(path, &p.w, &p.h, &p.px)) << path;
    return p;
}

// The first frame of a video, decoded by ffmpeg (through `filter` when given).
Rgb video_frame(const std::string &path, int w, int h, const std::string &filter = "") {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-i", path, "-frames:v", "1"};
    if (!filter.empty())
        argv.insert(argv.end(), {"-vf", filter});
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    RunResult r = run(argv);
    Rgb p;
    p.w = w;
    p.h = h;
    p.px.assign(r.out.begin(), r.out.end());
    EXPECT_EQ(p.px.size(), size_t(w) * h * 3) << r.err;
    p.px.resize(size_t(w) * h * 3);
    return p;
}

int max_channel(const Rgb &p, int x0, int x1) {
    int m = 0;
    for (int y = 0; y < p.h; y++)
        for (int x = x0; x < x1; x++)
            for (int c = 0; c < 3; c++)
                m = std::max(m, (int)p.at(x, y)[c]);
    return m;
}

// At 1920x1080 the picture is the 1440x1080 one, unstretched, between black bars 240 wide: the
// closing card fills the whole 4:3 view, so every column of it shows.
TEST(Capture, WideFramesArePillarboxedNotStretched) {
    ScratchDir dir{"wide"};
    // Two seconds into the closing card's section, wherever the table puts it.
    double card = 0;
    for (int i = 0; i < timeline_length; i++)
        if (std::string(timeline[i].key) == "final")
            card = timeline[i].after / 1000.0 + 2;
    ASSERT_GT(card, 0);
    std::vector<std::string> at = {
        "--fps", "2", "--from", std::to_string(card), "--to", std::to_string(card + 0.5)};
    auto capture = [&](const std::string &out, const std::string &size) {
        std::vector<std::string> args = {"--capture", out, "--size", size};
        args.insert(args.end(), at.begin(), at.end());
        RunResult r = run_plovika(args, dir.path);
        EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    };
    capture("wide", "1920x1080");
    capture("narrow", "1440x1080");
    capture("wide.mp4", "1920x1080");
    Rgb wide = png(dir.path + "/wide/" + frame_name(0));
    Rgb narrow = png(dir.path + "/narrow/" + frame_name(0));
    ASSERT_EQ(wide.w, 1920);
    ASSERT_EQ(wide.h, 1080);
    ASSERT_EQ(narrow.w, 1440);
    EXPECT_EQ(max_channel(wide, 0, 240), 0);
    EXPECT_EQ(max_channel(wide, 1680, 1920), 0);
    int differing = 0;
    for (int y = 0; y < 1080; y++)
        for (int x = 0; x < 1440; x++)
            differing += memcmp(wide.at(x + 240, y), narrow.at(x, y), 3) != 0;
    EXPECT_EQ(differing, 0);
    // The card's first and last columns are not black, so the picture reaches the bars.
    EXPECT_GT(max_channel(wide, 240, 241), 40);
    EXPECT_GT(max_channel(wide, 1679, 1680), 40);

    Rgb video = video_frame(dir.path + "/wide.mp4", 1920, 1080);
    EXPECT_LE(max_channel(video, 0, 232), 20);
    EXPECT_LE(max_channel(video, 1688, 1920), 20);
    long long sum = 0;
    for (size_t i = 0; i < video.px.size(); i++)
        sum += std::abs((int)video.px[i] - (int)wide.px[i]);
    EXPECT_LT((double)sum / video.px.size(), 4.0) << "the video's frame is not the PNG frame";
}

double psnr(const Rgb &a, const Rgb &b) {
    double sum = 0;
    for (size_t i = 0; i < a.px.size(); i++) {
        double d = (double)a.px[i] - b.px[i];
        sum += d * d;
    }
    double mse = sum / a.px.size();
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

// What a viewer sees: a 1080p frame of the mp4 read back as BT.709 (as players read HD) is the
// PNG frame but for the encoder's loss, and the lossless master is the PNG frame exactly.
TEST(Capture, VideoFramesReadBackAsBt709AreThePngFrames) {
    ScratchDir dir{"bt709"};
    std::vector<std::string> at = {"--fps", "10",   "--from", "22",
                                   "--to",  "22.1", "--size", "1920x1080"};
    for (std::vector<std::string> args : {std::vector<std::string>{"--capture", "frames"},
                                          {"--capture", "hd.mp4"},
                                          {"--capture", "master.mkv", "--quality", "master"}}) {
        args.insert(args.end(), at.begin(), at.end());
        RunResult r = run_plovika(args, dir.path);
        ASSERT_TRUE(exited_with(r.status, 0)) << args[1] << ": " << r.err;
    }
    Rgb frame = png(dir.path + "/frames/" + frame_name(0));
    Rgb as709 = video_frame(dir.path + "/hd.mp4", 1920, 1080, "scale=in_color_matrix=bt709");
    Rgb as601 = video_frame(dir.path + "/hd.mp4", 1920, 1080, "scale=in_color_matrix=bt601");
    // 39.1 dB here, against 27.6 dB read with the wrong matrix: x264 at CRF 18 and 4:2:0 chroma
    // cost the rest.
    EXPECT_GT(psnr(frame, as709), 37.0);
    EXPECT_GT(psnr(frame, as709), psnr(frame, as601) + 6);
    Rgb master = video_frame(dir.path + "/master.mkv", 1920, 1080);
    EXPECT_TRUE(master.px == frame.px) << "PSNR " << psnr(frame, master);
    EXPECT_EQ(probe(dir.path + "/master.mkv", "v:0", "codec_name"), "ffv1");
    EXPECT_EQ(probe(dir.path + "/master.mkv", "a:0", "codec_name"), "pcm_s16le");
}

// Every video is tagged BT.709 in video range with its chroma sited centre; mp4 and QuickTime are
// what upload sites ask for: a closed GOP of half a second, 2 B-frames, no edit list, the first
// frame at 0, AAC-LC at 48 kHz, the index at the front.
TEST(Capture, VideosAreUploadMasters) {
    struct Case {
        const char *out, *video, *audio, *brand;
    } cases[] = {
        {"a.mp4", "h264", "aac", "iso4"},
        {"a.mov", "h264", "aac", "qt  "},
        {"a.mkv", "h264", "flac", ""},
        {"a.webm", "vp9", "opus", ""},
    };
    ScratchDir dir{"masters"};
    for (const Case &c : cases) {
        RunResult r = run_plovika({"--capture", c.out, "--from", "28", "--to", "30"}, dir.path);
        ASSERT_TRUE(exited_with(r.status, 0)) << c.out << ": " << r.err;
        std::string file = dir.path + "/" + c.out;
        EXPECT_EQ(probe(file, "v:0", "codec_name"), c.video) << c.out;
        EXPECT_EQ(probe(file, "a:0", "codec_name"), c.audio) << c.out;
        EXPECT_EQ(probe(file, "a:0", "sample_rate"), "48000") << c.out;
        for (const char *tag : {"color_space", "color_primaries", "color_transfer"})
            EXPECT_EQ(probe(file, "v:0", tag), "bt709") << c.out << " " << tag;
        EXPECT_EQ(probe(file, "v:0", "color_range"), "tv") << c.out;
        // Each chroma sample is the mean of its 2x2 pixels, centred among them, as the stream
        // says: left, the siting of a stream that says nothing, would be half a pixel off.
        EXPECT_EQ(probe(file, "v:0", "chroma_location"), "center") << c.out;
        if (!*c.brand)
            continue;
        RunResult brand = run({"ffprobe", "-v", "error", "-show_entries", "format_tags=major_brand",
                               "-of", "default=nw=1:nk=1", file});
        EXPECT_EQ(brand.out, std::string(c.brand) + "\n") << c.out;
        EXPECT_EQ(probe(file, "a:0", "profile"), "LC") << c.out;
        EXPECT_GT(atol(probe(file, "a:0", "bit_rate").c_str()), 256000) << c.out;
        EXPECT_EQ(probe(file, "v:0", "has_b_frames"), "2") << c.out;
        std::string bytes = read_file(file);
        EXPECT_EQ(bytes.find("elst"), std::string::npos) << c.out << " has an edit list";
        EXPECT_LT(bytes.find("moov"), bytes.find("mdat")) << c.out;
        RunResult frames = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "frame=pts_time,key_frame,pict_type", "-of", "csv=p=0", file});
        std::vector<std::string> lines = lines_of(frames.out);
        ASSERT_EQ(lines.size(), 120u) << c.out;
        EXPECT_EQ(lines[0].rfind("1,0.000000,I", 0), 0u) << lines[0];
        int run_of_b = 0, most_b = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            EXPECT_EQ(lines[i][0] == '1', i % 30 == 0) << c.out << " frame " << i;
            run_of_b = lines[i].back() == 'B' ? run_of_b + 1 : 0;
            most_b = std::max(most_b, run_of_b);
        }
        EXPECT_EQ(most_b, 2) << c.out;
    }
}

struct Stop {
    const char *name;
    const char *out;
    int sig;
};

void PrintTo(const Stop &s, std::ostream *os) {
    *os << s.name;
}

class CaptureStop : public ::testing::TestWithParam<Stop> {};

// An interrupted capture of the whole demo (a Ctrl+C, a kill, its terminal closed): status 128 +
// the signal and a line that says so, no video under its name or in part, and in a folder only
// whole frames with the sound of just those frames.
TEST_P(CaptureStop, LeavesNothingThatLooksWhole) {
    const Stop &c = GetParam();
    ScratchDir dir{"stop"};
    ProcSpec cmd = plovika_spec({"--capture", c.out}, dir.path);
    cmd.err_path = "err.txt";
    cmd.out_path = "out.txt";
    pid_t pid = spawn(cmd);
    ASSERT_GT(pid, 0);
    // Some way in: the progress lines say 10 % (420 frames: 30 s is for a loaded machine, and
    // grows with the load).
    bool under_way = wait_until(
        [&] { return read_file(dir.path + "/err.txt").find("capture: 10%") != std::string::npos; },
        30);
    EXPECT_TRUE(under_way) << read_file(dir.path + "/err.txt");
    kill(pid, c.sig);
    int status = wait_exit(pid, 60);
    EXPECT_TRUE(exited_with(status, 128 + c.sig)) << c.out << " " << status;
    std::string err = read_file(dir.path + "/err.txt");
    EXPECT_NE(err.find("plovika: capture stopped: "), std::string::npos) << err;
    std::vector<std::string> left = names_in(dir.path);
    if (std::string(c.out) != "frames") {
        EXPECT_EQ(left, (std::vector<std::string>{"err.txt", "out.txt"})) << c.out;
        return;
    }
    std::vector<std::string> frames = names_in(dir.path + "/frames");
    EXPECT_GT(frames.size(), 10u);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), "soundtrack.wav"), 1);
    for (const std::string &n : frames) {
        if (n == "soundtrack.wav" || n == ".plovika-capture")
            continue;
        EXPECT_EQ(n.rfind("frame_", 0), 0u) << n;
        EXPECT_EQ(n.substr(n.size() - 4), ".png") << n;
        Rgb p = png(dir.path + "/frames/" + n);
        EXPECT_EQ(p.w, 640) << n;
    }
}

const Stop kStops[] = {
    {"Mp4BySigint", "demo.mp4", SIGINT},  {"MkvBySigterm", "demo.mkv", SIGTERM},
    {"FramesBySigint", "frames", SIGINT}, {"MovBySighup", "demo.mov", SIGHUP},
    {"FramesBySighup", "frames", SIGHUP},
};

INSTANTIATE_TEST_SUITE_P(Capture, CaptureStop, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<Stop> &info) {
                             return std::string(info.param.name);
                         });

// Nothing of a live run: no X connection, no sound device, no process but the one started.
TEST(Capture, OpensNoDisplayNoSoundDeviceAndStartsNoProcess) {
    ScratchDir dir{"alone"};
    RunResult r =
        run({"strace", "-f", "-qq", "-e", "trace=connect,openat,execve,fork,vfork,clone,clone3",
             "-e", "signal=none", "-o", dir.path + "/trace", PLOVIKA_BINARY, "--capture",
             dir.path + "/frames", "--to", "0.5"},
            {"DISPLAY=:0", "ASAN_OPTIONS=" + asan_options_under_tracer()}, 120);
    ASSERT_TRUE(exited_with(r.status, 0)) << r.err;
    std::string trace = read_file(dir.path + "/trace");
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(count_of(trace, "execve("), 1) << trace;
    EXPECT_EQ(trace.find("X11-unix"), std::string::npos);
    EXPECT_EQ(trace.find("/dev/dsp"), std::string::npos);
    EXPECT_EQ(trace.find("/dev/snd"), std::string::npos);
    // Threads only: every clone shares the address space.
    int clones = 0;
    for (const std::string &line : lines_of(trace)) {
        // A call cut in two by another thread's shows its flags in its first half.
        bool call = line.find("clone(") != std::string::npos ||
                    line.find("clone3(") != std::string::npos ||
                    line.find("fork(") != std::string::npos;
        if (call) {
            clones++;
            EXPECT_NE(line.find("CLONE_THREAD"), std::string::npos) << line;
        }
    }
    // The PNG writers are threads of their own.
    EXPECT_GT(clones, 0);
    // The pictures are decoded on a thread beside the one that loads the GL driver.
    int driver = 0;
    std::vector<int> decoders;
    for (const TracedCall &c : traced_calls(trace)) {
        if (c.call.find("openat(") != 0)
            continue;
        if (c.call.find("libEGL_mesa") != std::string::npos && !driver)
            driver = c.pid;
        if (c.call.find("pictures/") != std::string::npos &&
            c.call.find(".png\"") != std::string::npos)
            decoders.push_back(c.pid);
    }
    ASSERT_NE(driver, 0) << "the GL driver was not loaded";
    EXPECT_EQ(decoders.size(), size_t(picture_count));
    for (int pid : decoders)
        EXPECT_NE(pid, driver);
}

// Each mistake is one line and a failure status, and leaves nothing behind.
TEST(Capture, MistakesAreOneLine) {
    ScratchDir dir{"mistakes"};
    write_file(dir.path + "/a-file", "x");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        const char *says;
    } cases[] = {
        {{"--capture", "/nonexistent/folder/x.mp4"}, {}, 1, "/nonexistent/folder"},
        {{"--capture", "/nonexistent/folder/frames"}, {}, 1, "/nonexistent/folder/frames"},
        {{"--capture", "a-file"}, {}, 1, "a-file"},
        {{"--capture", "x.mp4"}, {"PATH=/nonexistent"}, 1, "ffmpeg"},
        {{"--capture", "frames", "--from", "1.001", "--to", "1.002"}, {}, 2, "--from"},
        // Files the capture cannot make are refused, not turned into folders.
        {{"--capture", "x.gif"}, {}, 2, "x.gif"},
        {{"--capture", "clip.avi"}, {}, 2, "clip.avi"},
        {{"--capture", "-"}, {}, 2, "-"},
    };
    for (const Case &c : cases) {
        ProcSpec cmd = plovika_spec(c.args, dir.path);
        cmd.env.insert(cmd.env.end(), c.env.begin(), c.env.end());
        RunResult r = run(cmd);
        EXPECT_TRUE(exited_with(r.status, c.status)) << c.args[1] << ": " << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"a-file"});
    }
}

} // namespace
