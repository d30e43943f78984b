// SPDX-License-Identifier: MIT
// How a capture ends when something is missing, wrong or killed: a failure is status 1 with a
// line that names what failed and nothing that looks whole; a folder of frames is only ever
// replaced by a capture's own; a killed capture takes its encoder with it and the next run clears
// what it left. Also the pure parts this rests on: the kinds of OUT, the BT.709 conversion and
// the WAV and RF64 headers.
#include <gtest/gtest.h>

#include "capture.h"
#include "capture_convert.h"
#include "capture_encoder.h"
#include "capture_frames.h"
#include "capture_run.h"
#include "capture_sound.h"
#include "demo.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string demo_dir = PLOVIKA_BUILD_DIR "/demo";

int frames_in(const std::string &dir) {
    int n = 0;
    for (const std::string &name : names_in(dir))
        n += name.rfind("frame_", 0) == 0;
    return n;
}

// A data folder beside the real one: its pictures and tune, with one of them replaced.
std::string data_with(const ScratchDir &dir, const std::string &file, const std::string &bytes) {
    std::string data = dir.path + "/data";
    mkdir(data.c_str(), 0755);
    mkdir((data + "/pictures").c_str(), 0755);
    for (const std::string &n : names_in(demo_dir + "/pictures"))
        EXPECT_EQ(symlink((demo_dir + "/pictures/" + n).c_str(), (data + "/pictures/" + n).c_str()),
                  0);
    EXPECT_EQ(symlink((demo_dir + "/yo.ogg").c_str(), (data + "/yo.ogg").c_str()), 0);
    unlink((data + "/" + file).c_str());
    if (bytes == "<fifo>") {
        EXPECT_EQ(mkfifo((data + "/" + file).c_str(), 0644), 0);
    } else if (bytes == "<tune and 4 GiB of zeros>") {
        EXPECT_TRUE(write_file(data + "/" + file, read_file(demo_dir + "/yo.ogg")));
        EXPECT_EQ(truncate((data + "/" + file).c_str(), 4ll << 30), 0);
    } else if (!bytes.empty()) {
        EXPECT_TRUE(write_file(data + "/" + file, bytes));
    }
    return data;
}

long rss_kib(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// Waits until the capture's progress lines say it is under way.
bool under_way(const std::string &err_file) {
    return wait_until([&] { return read_file(err_file).find("capture: ") != std::string::npos; },
                      60);
}

// The processes whose command line holds `text`.
int processes_with(const std::string &text) {
    int n = 0;
    for (const std::string &pid : names_in("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cmdline = read_file("/proc/" + pid + "/cmdline");
        n += cmdline.find(text) != std::string::npos;
    }
    return n;
}

TEST(CaptureOut, TheKindIsTheExtension) {
    struct Case {
        const char *out;
        int kind;
    } cases[] = {
        {"a/b.mp4", OUT_MP4},   {"B.MOV", OUT_MOV},         {"x.mkv", OUT_MKV},
        {"x.webm", OUT_WEBM},   {"frames", OUT_FRAMES},     {"x.mp4/", OUT_FRAMES},
        {"out.d/", OUT_FRAMES}, {"a.b/frames", OUT_FRAMES}, {".hidden", OUT_FRAMES},
        {"x.gif", OUT_UNKNOWN}, {"x.avi", OUT_UNKNOWN},     {"-", OUT_UNKNOWN},
        {"dir/-", OUT_UNKNOWN},
    };
    for (const Case &c : cases)
        EXPECT_EQ(out_kind(c.out), c.kind) << c.out;
}

// Known BT.709 video-range values (Rec. 709 table, rounded), and the rows turned top first.
TEST(CaptureFrames, Bt709VideoRangeConversion) {
    struct Case {
        unsigned char r, g, b;
        int y, cb, cr;
    } cases[] = {
        {0, 0, 0, 16, 128, 128},     {255, 255, 255, 235, 128, 128}, {255, 0, 0, 63, 102, 240},
        {0, 255, 0, 173, 42, 26},    {0, 0, 255, 32, 240, 118},      {128, 128, 128, 126, 128, 128},
        {255, 255, 0, 219, 16, 138},
    };
    for (const Case &c : cases) {
        // A 2x2 frame of one colour: one chroma sample.
        std::vector<unsigned char> rgba;
        for (int i = 0; i < 4; i++)
            rgba.insert(rgba.end(), {c.r, c.g, c.b, 255});
        unsigned char yuv[6];
        frame_to_yuv420(rgba.data(), 2, 2, yuv);
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(yuv[i], c.y, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_NEAR(yuv[4], c.cb, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        EXPECT_NEAR(yuv[5], c.cr, 1) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
    // GL's bottom row (white) is the picture's last; its top row (black) comes first.
    std::vector<unsigned char> rgba(2 * 4 * 4, 255);
    for (int i = 24; i < 32; i++)
        if (i % 4 != 3)
            rgba[i] = 0;
    unsigned char yuv[2 * 4 + 2 * 2], rgb[2 * 4 * 3];
    frame_to_yuv420(rgba.data(), 2, 4, yuv);
    EXPECT_EQ(yuv[0], 16);
    EXPECT_EQ(yuv[6], 235);
    frame_to_rgb(rgba.data(), 2, 4, rgb);
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[3 * 2 * 3], 255);
    EXPECT_EQ(rgb[2 * 2 * 3], 255);
}

unsigned long long le(const std::string &s, size_t at, int n) {
    unsigned long long v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | (unsigned char)s[at + i];
    return v;
}

TEST(CaptureSound, WavHeadersUpToAndPast4GiB) {
    std::string plain = wav_header(44100, 2, 5.5 * 44100 * 4, false);
    ASSERT_EQ(plain.size(), 44u);
    EXPECT_EQ(plain.substr(0, 4), "RIFF");
    EXPECT_EQ(le(plain, 4, 4), 36 + 5.5 * 44100 * 4);
    EXPECT_EQ(le(plain, 24, 4), 44100u);
    EXPECT_EQ(le(plain, 40, 4), 5.5 * 44100 * 4);
    // A day at 48 kHz: 16.6 GB, which 32 bits cannot say.
    unsigned long long day = 86400ull * 48000 * 4;
    EXPECT_FALSE(wav_needs_rf64(0xffffffffull - 36));
    EXPECT_TRUE(wav_needs_rf64(0xffffffffull - 35));
    EXPECT_TRUE(wav_needs_rf64(day));
    std::string big = wav_header(48000, 2, day, true);
    ASSERT_EQ(big.size(), 80u);
    EXPECT_EQ(big.substr(0, 4), "RF64");
    EXPECT_EQ(le(big, 4, 4), 0xffffffffull);
    EXPECT_EQ(big.substr(12, 4), "ds64");
    EXPECT_EQ(le(big, 20, 8), day + 72);
    EXPECT_EQ(le(big, 28, 8), day);
    EXPECT_EQ(le(big, 36, 8), day / 4);
    EXPECT_EQ(big.substr(48, 4), "fmt ");
    EXPECT_EQ(big.substr(72, 4), "data");
    EXPECT_EQ(le(big, 76, 4), 0xffffffffull);
    // Sample frames of the span: frame k of a 60 fps capture at 48 kHz starts at 800 k.
    EXPECT_EQ(span_sample(3, 60, 48000), 2400);
    EXPECT_EQ(span_sample(5184000, 60, 48000), 4147200000ll);
}

// A capture with a picture or the tune missing or broken writes no blanks and no silence.
TEST(CaptureEnds, AMissingPictureOrTuneIsAFailureThatLeavesNothing) {
    struct Case {
        const char *file, *bytes, *out, *says;
    } cases[] = {
        {"pictures/back.png", "", "x.mp4", "pictures/back.png"},
        {"pictures/scroll.png", "not a picture", "frames", "pictures/scroll.png"},
        {"yo.ogg", "", "x.mp4", "yo.ogg"},
        {"yo.ogg", "OggS but no more than that", "frames", "yo.ogg"},
        {"yo.ogg", "not a tune at all", "x.webm", "yo.ogg"},
        // A FIFO nobody writes would hold the open for ever.
        {"yo.ogg", "<fifo>", "x.mp4", "not a regular file"},
        {"yo.ogg", "<fifo>", "frames", "not a regular file"},
        // Which the decoder would scan for minutes.
        {"yo.ogg", "<tune and 4 GiB of zeros>", "x.mp4", "yo.ogg"},
    };
    for (const Case &c : cases) {
        ScratchDir dir{"ends"};
        std::string data = data_with(dir, c.file, c.bytes);
        mkdir((dir.path + "/out").c_str(), 0755);
        RunResult r =
            run_plovika({"--capture", c.out, "--to", "0.5", "--data", data}, dir.path + "/out");
        EXPECT_TRUE(exited_with(r.status, 1)) << c.file << " " << c.out << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_LE(lines_of(r.err).size(), 3u) << r.err;
        std::vector<std::string> left = names_in(dir.path + "/out");
        if (std::string(c.out) == "frames") {
            EXPECT_EQ(frames_in(dir.path + "/out/frames"), 0) << c.file;
            for (const std::string &n : names_in(dir.path + "/out/frames"))
                EXPECT_EQ(n.find("soundtrack"), std::string::npos) << n;
        } else {
            EXPECT_TRUE(left.empty()) << c.file << ": " << left.front();
        }
    }
}

// An encoder that ends with 0 without having made the whole file is no success.
TEST(CaptureEnds, AnEncoderThatWroteTooLittleIsAFailure) {
    const char *fakes[] = {"#!/bin/sh\nexit 0\n",
                           // Takes every frame and sample, says nothing and writes nothing.
                           "#!/bin/sh\ncat <&3 >/dev/null & cat <&4 >/dev/null\nwait\nexit 0\n"};
    for (const char *fake : fakes) {
        ScratchDir dir{"encoder"};
        mkdir((dir.path + "/bin").c_str(), 0755);
        write_file(dir.path + "/bin/ffmpeg", fake);
        chmod((dir.path + "/bin/ffmpeg").c_str(), 0755);
        mkdir((dir.path + "/out").c_str(), 0755);
        ProcSpec cmd = plovika_spec({"--capture", "x.mp4", "--to", "0.5"}, dir.path + "/out");
        cmd.env.push_back("PATH=" + dir.path + "/bin:/usr/bin:/bin");
        RunResult r = run(cmd, 120);
        EXPECT_TRUE(exited_with(r.status, 1)) << r.err;
        EXPECT_NE(r.err.find("ffmpeg"), std::string::npos) << r.err;
        EXPECT_TRUE(names_in(dir.path + "/out").empty());
    }
}

// Frames in a folder are replaced only when they are a capture's own; two captures never share
// a folder.
TEST(CaptureEnds, AFolderOfFramesIsReplacedOnlyWhenItIsACapturesOwn) {
    ScratchDir dir{"folder"};
    mkdir((dir.path + "/theirs").c_str(), 0755);
    write_file(dir.path + "/theirs/frame_000000.png", "somebody else's");
    RunResult r = run_plovika({"--capture", "theirs", "--fps", "10", "--to", "0.5"}, dir.path);
    EXPECT_TRUE(exited_with(r.status, 1)) << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(read_file(dir.path + "/theirs/frame_000000.png"), "somebody else's");
    EXPECT_EQ(names_in(dir.path + "/theirs").size(), 1u);

    // A longer capture and then a shorter one into the same folder: no stale frame is left.
    for (const char *to : {"1", "0.5"}) {
        r = run_plovika({"--capture", "ours", "--fps", "10", "--to", to}, dir.path);
        EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    }
    EXPECT_EQ(frames_in(dir.path + "/ours"), 5);
    EXPECT_EQ(read_file(dir.path + "/ours/soundtrack.wav").size(), 44u + 22050 * 4);

    // While one capture writes the folder, another is refused.
    ProcSpec first = plovika_spec({"--capture", "ours", "--size", "1280x960"}, dir.path);
    first.err_path = "first.txt";
    pid_t pid = spawn(first);
    ASSERT_TRUE(under_way(dir.path + "/first.txt")) << read_file(dir.path + "/first.txt");
    r = run_plovika({"--capture", "ours", "--to", "0.5"}, dir.path);
    EXPECT_TRUE(exited_with(r.status, 1)) << r.err;
    EXPECT_NE(r.err.find("another capture"), std::string::npos) << r.err;
    kill(pid, SIGTERM);
    EXPECT_TRUE(exited_with(wait_exit(pid, 30), 128 + SIGTERM));
}

// An interrupted folder keeps the frames from 0 without a gap and the sound of just those.
TEST(CaptureEnds, AnInterruptedFolderKeepsTheSoundOfItsFrames) {
    ScratchDir dir{"cut"};
    ProcSpec cmd = plovika_spec({"--capture", "frames", "--from", "10"}, dir.path);
    cmd.err_path = "err.txt";
    pid_t pid = spawn(cmd);
    ASSERT_TRUE(wait_until([&] { return frames_in(dir.path + "/frames") > 30; }, 120));
    kill(pid, SIGINT);
    ASSERT_TRUE(exited_with(wait_exit(pid, 30), 128 + SIGINT));
    int frames = frames_in(dir.path + "/frames");
    for (int i = 0; i < frames; i++) {
        char name[32];
        snprintf(name, sizeof name, "/frame_%06d.png", i);
        EXPECT_EQ(access((dir.path + "/frames" + name).c_str(), F_OK), 0) << name;
    }
    std::string wav = read_file(dir.path + "/frames/soundtrack.wav");
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(le(wav, 40, 4), wav.size() - 44);
    EXPECT_EQ(wav.size() - 44,
              (span_sample(600 + frames, 60, 44100) - span_sample(600, 60, 44100)) * 4)
        << frames << " frames";
}

// SIGKILL leaves no encoder running; the next capture to the same OUT clears the temporary.
TEST(CaptureEnds, AKilledVideoCaptureTakesItsEncoderAlongAndIsClearedNextTime) {
    ScratchDir dir{"killed"};
    ProcSpec cmd = plovika_spec({"--capture", "x.mp4"}, dir.path);
    cmd.err_path = "err.txt";
    // One pipeline, whose encoder writes OUT's temporary itself (pieces: test_capture_pieces).
    cmd.env.push_back("PLOVIKA_CAPTURE_PIECES=1");
    pid_t pid = spawn(cmd);
    ASSERT_TRUE(under_way(dir.path + "/err.txt")) << read_file(dir.path + "/err.txt");
    std::string part = ".x.mp4." + std::to_string(pid) + ".part";
    EXPECT_EQ(processes_with(part), 1);
    kill(pid, SIGKILL);
    EXPECT_TRUE(killed_by(wait_exit(pid, 30), SIGKILL));
    EXPECT_TRUE(wait_until([&] { return processes_with(part) == 0; }, 5));
    EXPECT_EQ(access((dir.path + "/" + part).c_str(), F_OK), 0);
    RunResult r = run_plovika({"--capture", "x.mp4", "--to", "0.2"}, dir.path);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"err.txt", "x.mp4"}));
}

// A stop is honoured within a fraction of a second, and a span of a whole day takes no more
// memory than a short one.
TEST(CaptureEnds, StopsAtOnceAndStaysSmallWhateverItDoes) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"a day", {"--capture", "x.mp4", "--to", "86400"}},
        // Late in the day and long enough to be still drawing when the stop comes: the frames
        // before the span are not drawn, so a short span would be over first.
        {"a day of frames", {"--capture", "frames", "--from", "86000", "--to", "86400"}},
    };
    for (const Case &c : cases) {
        ScratchDir dir{"stop"};
        std::string data = demo_dir;
        mkdir((dir.path + "/out").c_str(), 0755);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--data", data});
        ProcSpec cmd = plovika_spec(args, dir.path + "/out");
        cmd.err_path = "../err.txt";
        pid_t pid = spawn(cmd);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        long rss = rss_kib(pid);
        EXPECT_LT(rss, 400 * 1024) << c.what;
        auto asked = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
        EXPECT_TRUE(exited_with(wait_exit(pid, 30), 128 + SIGTERM)) << c.what;
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_LT(took, 0.8 * time_scale()) << c.what;
        if (std::string(c.args[1]) == "x.mp4") {
            EXPECT_TRUE(names_in(dir.path + "/out").empty()) << c.what;
        }
    }
}

} // namespace
