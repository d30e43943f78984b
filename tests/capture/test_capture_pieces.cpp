// SPDX-License-Identifier: MIT
// A capture in pieces side by side against one pipeline of the same span: the same PNG frames
// and decoded frames of a lossless master byte for byte, and in a lossy video the same frame
// count, packet times and closed GOPs at the joins, and the same sound; a stop or a killed piece
// leaves nothing behind and no process running. Also the cut of the span and the encoder's
// arguments for the pieces and their join.
#include <gtest/gtest.h>

#include "capture_encoder.h"
#include "capture_pieces.h"
#include "capture_run.h"
#include "demo.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The processes whose command line holds `text`.
int processes_with(const std::string &text) {
    int n = 0;
    for (const std::string &pid : names_in("/proc")) {
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        n += read_file("/proc/" + pid + "/cmdline").find(text) != std::string::npos;
    }
    return n;
}

// The temporaries in `dir` whose lock somebody holds.
int temporaries_held(const std::string &dir) {
    int n = 0;
    for (const std::string &name : names_in(dir)) {
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".part") != 0)
            continue;
        int fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        n += flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
    }
    return n;
}

RunResult capture(const std::string &dir, const std::vector<std::string> &args, int pieces) {
    ProcSpec cmd = plovika_spec(args, dir);
    cmd.env.push_back("PLOVIKA_CAPTURE_PIECES=" + std::to_string(pieces));
    return run(cmd, 240);
}

// ffmpeg's or ffprobe's standard output for `args`.
std::string tool(const std::vector<std::string> &args) {
    RunResult r = run(args, {}, 120);
    EXPECT_TRUE(exited_with(r.status, 0)) << args[0] << ": " << r.err;
    return r.out;
}

std::string decoded_md5s(const std::string &file, const std::string &stream) {
    std::string out =
        tool({"ffmpeg", "-v", "error", "-i", file, "-map", "0:" + stream, "-f", "framemd5", "-"});
    std::string kept;
    for (const std::string &line : lines_of(out))
        if (!line.empty() && line[0] != '#')
            kept += line + "\n";
    return kept;
}

// The video's packets in presentation order, as "pts flags" lines.
std::vector<std::string> packets(const std::string &file) {
    std::vector<std::string> lines =
        lines_of(tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "packet=pts,dts,flags", "-of", "csv=p=0", file}));
    std::sort(lines.begin(), lines.end(), [](const std::string &a, const std::string &b) {
        return atol(a.c_str()) < atol(b.c_str());
    });
    return lines;
}

std::string stream_settings(const std::string &file) {
    return tool({"ffprobe", "-v", "error", "-show_entries",
                 "stream=codec_name,profile,pix_fmt,width,height,time_base,r_frame_rate,color_"
                 "range,color_space,color_primaries,color_transfer,sample_rate,channels",
                 "-of", "compact", file});
}

struct SideBySide {
    const char *name, *out;
    std::vector<std::string> args;
    bool lossless; // every decoded frame the same
    const char *size = "320x240";
    int pipelines = 3; // PLOVIKA_CAPTURE_PIECES
    int pieces = 3;    // what they take in turn
};

void PrintTo(const SideBySide &c, std::ostream *os) {
    *os << c.name;
}

std::string case_name(const testing::TestParamInfo<SideBySide> &info) {
    return info.param.name;
}

class CapturePieces : public testing::TestWithParam<SideBySide> {};

TEST_P(CapturePieces, GivesWhatOnePipelineGives) {
    const SideBySide &c = GetParam();
    ScratchDir dir{"pieces"};
    std::map<int, std::string> out;
    for (int pieces : {1, 3}) {
        std::string sub = dir.path + "/" + std::to_string(pieces);
        mkdir(sub.c_str(), 0755);
        std::vector<std::string> args = {"--capture", c.out, "--size", c.size};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = capture(sub, args, pieces == 1 ? 1 : c.pipelines);
        ASSERT_TRUE(exited_with(r.status, 0)) << r.err;
        std::string said = " in " + std::to_string(c.pieces) + " pieces: ";
        EXPECT_EQ(r.out.find(said) != std::string::npos, pieces > 1) << r.out;
        // Nothing but OUT: no piece or list left beside it.
        EXPECT_EQ(names_in(sub), std::vector<std::string>{c.out});
        out[pieces] = sub + "/" + c.out;
    }
    if (std::string(c.out) == "frames") {
        std::vector<std::string> names = names_in(out[1]);
        ASSERT_EQ(names_in(out[3]), names);
        ASSERT_GT(names.size(), 100u);
        for (const std::string &n : names)
            EXPECT_TRUE(read_file(out[1] + "/" + n) == read_file(out[3] + "/" + n)) << n;
        return;
    }
    EXPECT_EQ(stream_settings(out[3]), stream_settings(out[1]));
    EXPECT_EQ(decoded_md5s(out[3], "a"), decoded_md5s(out[1], "a"));
    if (c.lossless) {
        std::string frames = decoded_md5s(out[1], "v");
        EXPECT_EQ(decoded_md5s(out[3], "v"), frames);
        EXPECT_GT(lines_of(frames).size(), 100u);
    }
    // The same frames at the same times, and a key frame that starts a closed GOP wherever one
    // pipeline has one: so at every join.
    std::vector<std::string> one = packets(out[1]), split = packets(out[3]);
    ASSERT_EQ(split.size(), one.size());
    ASSERT_GT(one.size(), 60u);
    int keys = 0;
    for (size_t i = 0; i < one.size(); i++) {
        std::string pts = one[i].substr(0, one[i].find(','));
        EXPECT_EQ(split[i].substr(0, split[i].find(',')), pts) << "packet " << i;
        bool key = one[i].find(",K") != std::string::npos;
        EXPECT_EQ(split[i].find(",K") != std::string::npos, key) << "packet " << i;
        keys += key;
    }
    EXPECT_GE(keys, 6);
    // Each piece's encoder says who it is in its first frame: three of them, one pipeline's one.
    auto encoders = [](const std::string &file, const char *tag) {
        std::string bytes = read_file(file);
        int n = 0;
        for (size_t at = bytes.find(tag); at != std::string::npos; at = bytes.find(tag, at + 1))
            n++;
        return n;
    };
    if (std::string(c.name).find("H264") != std::string::npos) {
        EXPECT_EQ(encoders(out[1], "x264 - core"), 1);
        EXPECT_EQ(encoders(out[3], "x264 - core"), c.pieces);
    }
}

// Spans that start past 0 (the pieces jump in, as one pipeline's first frame does), across the
// sections' boundaries, at rates whose GOPs are not whole milliseconds.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CapturePieces,
    testing::Values(
        SideBySide{"PngFolder", "frames", {"--from", "7", "--to", "10"}, true},
        SideBySide{"LosslessMaster",
                   "master.mkv",
                   {"--quality", "master", "--from", "20.5", "--to", "26"},
                   true},
        SideBySide{"H264Mp4", "x.mp4", {"--from", "9", "--to", "13"}, false},
        SideBySide{"H264MkvAt7Fps", "x.mkv", {"--fps", "7", "--from", "30", "--to", "42"}, false},
        SideBySide{"H264MovAt25Fps", "x.mov", {"--fps", "25", "--from", "40", "--to", "48"}, false},
        SideBySide{"Vp9Webm", "x.webm", {"--from", "3", "--to", "7"}, false},
        // Four pieces taken in turn by two pipelines: a piece at 1080p draws 2.5 s at least, so
        // 10 s make two for each.
        SideBySide{"H264Mp4FourPiecesOnTwoPipelines",
                   "x.mp4",
                   {"--from", "40", "--to", "50"},
                   false,
                   "1920x1080",
                   2,
                   4}),
    case_name);

// A stop in the middle ends every piece and every piece's encoder; a video leaves nothing, a
// folder its frames from the first without a gap.
TEST(CapturePiecesEnd, AStopEndsEveryPieceAndLeavesNoTemporary) {
    struct Case {
        const char *out;
        int sig;
    } cases[] = {{"x.mp4", SIGINT}, {"x.mkv", SIGTERM}, {"frames", SIGTERM}};
    for (const Case &c : cases) {
        ScratchDir dir{"piecestop"};
        std::string out = dir.path + "/" + c.out;
        ProcSpec cmd = plovika_spec({"--capture", out, "--size", "640x480"}, dir.path);
        cmd.env.push_back("PLOVIKA_CAPTURE_PIECES=4");
        cmd.err_path = "err.txt";
        pid_t pid = spawn(cmd);
        ASSERT_TRUE(wait_until(
            [&] {
                return read_file(dir.path + "/err.txt").find("capture: 10%") != std::string::npos;
            },
            120))
            << read_file(dir.path + "/err.txt");
        // The capture, its four pieces and, for a video, their four encoders.
        EXPECT_EQ(processes_with(dir.path), std::string(c.out) == "frames" ? 5 : 9) << c.out;
        auto asked = std::chrono::steady_clock::now();
        kill(pid, c.sig);
        EXPECT_TRUE(exited_with(wait_exit(pid, 60), 128 + c.sig)) << c.out;
        // The pieces are killed, not asked: the stop takes no longer than one pipeline's.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(),
                  1.5 * time_scale())
            << c.out;
        EXPECT_TRUE(wait_until([&] { return processes_with(dir.path) == 0; }, 10)) << c.out;
        std::string err = read_file(dir.path + "/err.txt");
        EXPECT_NE(err.find("capture stopped"), std::string::npos) << err;
        std::vector<std::string> left = names_in(dir.path);
        if (std::string(c.out) != "frames") {
            EXPECT_EQ(left, std::vector<std::string>{"err.txt"}) << c.out;
            continue;
        }
        std::vector<std::string> frames = names_in(out);
        size_t pngs = 0;
        for (const std::string &n : frames)
            pngs += n.rfind("frame_", 0) == 0;
        ASSERT_GT(pngs, 0u);
        for (size_t i = 0; i < pngs; i++) {
            char name[32];
            snprintf(name, sizeof name, "frame_%06zu.png", i);
            EXPECT_EQ(access((out + "/" + name).c_str(), F_OK), 0) << name;
        }
        EXPECT_EQ(frames.size(), pngs + 2) << "the frames, the soundtrack and the marker only";
    }
}

// A failure every piece meets is said once, and leaves nothing that looks whole.
TEST(CapturePiecesEnd, AFailureOfEveryPieceIsOneLine) {
    for (const char *out : {"x.mp4", "frames"}) {
        ScratchDir dir{"piecefail"};
        std::string data = dir.path + "/data", demo = PLOVIKA_BUILD_DIR "/demo";
        mkdir(data.c_str(), 0755);
        mkdir((data + "/pictures").c_str(), 0755);
        for (const std::string &n : names_in(demo + "/pictures"))
            write_file(data + "/pictures/" + n,
                       n == "back.png" ? "not a picture" : read_file(demo + "/pictures/" + n));
        ASSERT_EQ(symlink((demo + "/yo.ogg").c_str(), (data + "/yo.ogg").c_str()), 0);
        mkdir((dir.path + "/out").c_str(), 0755);
        RunResult r =
            capture(dir.path + "/out",
                    {"--capture", out, "--size", "320x240", "--to", "3", "--data", data}, 3);
        EXPECT_TRUE(exited_with(r.status, 1)) << out << ": " << r.err;
        size_t first = r.err.find("pictures/back.png");
        EXPECT_NE(first, std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("pictures/back.png", first + 1), std::string::npos) << r.err;
        EXPECT_LE(lines_of(r.err).size(), 3u) << r.err;
        for (const std::string &n : names_in(dir.path + "/out"))
            EXPECT_EQ(n, "frames") << out;
        for (const std::string &n : names_in(dir.path + "/out/frames"))
            EXPECT_EQ(n, ".plovika-capture") << out;
    }
}

// The process ids of `pid`'s children.
std::vector<pid_t> children_of(pid_t pid) {
    std::string p = std::to_string(pid);
    std::vector<pid_t> kids;
    for (const std::string &w : lines_of(read_file("/proc/" + p + "/task/" + p + "/children")))
        for (size_t at = 0; at < w.size();) {
            kids.push_back((pid_t)atol(w.c_str() + at));
            at = w.find(' ', at);
            at = at == std::string::npos ? w.size() : at + 1;
        }
    kids.erase(std::remove(kids.begin(), kids.end(), 0), kids.end());
    return kids;
}

// A piece that dies fails the capture, which says which; the capture killed takes its pieces
// and their encoders along, and the next capture to OUT clears what they left.
TEST(CapturePiecesEnd, AKilledPieceFailsTheCaptureAndAKilledCaptureItsPieces) {
    ScratchDir dir{"piecekill"};
    std::string out = dir.path + "/x.mp4";
    ProcSpec cmd = plovika_spec({"--capture", out, "--size", "640x480"}, dir.path);
    cmd.env.push_back("PLOVIKA_CAPTURE_PIECES=3");
    cmd.err_path = "err.txt";
    pid_t pid = spawn(cmd);
    ASSERT_TRUE(wait_until([&] { return processes_with(dir.path) == 7; }, 120));
    std::vector<pid_t> pieces = children_of(pid);
    ASSERT_EQ(pieces.size(), 3u);
    kill(pieces[1], SIGKILL);
    EXPECT_TRUE(exited_with(wait_exit(pid, 60), 1));
    EXPECT_TRUE(wait_until([&] { return processes_with(dir.path) == 0; }, 10));
    std::string err = read_file(dir.path + "/err.txt");
    EXPECT_NE(err.find("was killed"), std::string::npos) << err;
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"err.txt"});

    pid = spawn(cmd);
    ASSERT_TRUE(wait_until([&] { return processes_with(dir.path) == 7; }, 120));
    kill(pid, SIGKILL);
    EXPECT_TRUE(killed_by(wait_exit(pid, 30), SIGKILL));
    EXPECT_TRUE(wait_until([&] { return processes_with(dir.path) == 0; }, 10));
    // A process being torn down has no command line left but may still hold its files, and the
    // next capture rightly leaves a temporary whose lock is held: the encoders must be gone.
    EXPECT_TRUE(wait_until([&] { return temporaries_held(dir.path) == 0; }, 10));
    EXPECT_GT(names_in(dir.path).size(), 1u) << "the temporaries a killed capture leaves";
    ProcSpec next = plovika_spec({"--capture", out, "--to", "0.2"}, dir.path);
    RunResult r = run(next, 120);
    EXPECT_TRUE(exited_with(r.status, 0)) << r.err;
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"err.txt", "x.mp4"}));
}

// ---- The cut of the span.

struct Cut {
    const char *name;
    long first, end;
    int gop, cores, width, height, per_pipeline, pipelines;
    size_t pieces;
};

void PrintTo(const Cut &c, std::ostream *os) {
    *os << c.name;
}

std::string cut_name(const testing::TestParamInfo<Cut> &info) {
    return info.param.name;
}

class CapturePiecesCut : public testing::TestWithParam<Cut> {};

TEST_P(CapturePiecesCut, OnTheGopsAndAsManyAsTheCoresNeed) {
    const Cut &c = GetParam();
    unsetenv("PLOVIKA_CAPTURE_PIECES");
    int pipelines = 0;
    std::vector<Piece> pieces =
        plan_pieces(c.first, c.end, c.gop, c.cores, c.width, c.height, c.per_pipeline, &pipelines);
    EXPECT_EQ(pipelines, c.pipelines);
    ASSERT_EQ(pieces.size(), c.pieces);
    long at = c.first;
    for (const Piece &p : pieces) {
        EXPECT_EQ(p.first, at);
        EXPECT_EQ((p.first - c.first) % c.gop, 0) << p.first;
        EXPECT_GT(p.end, p.first);
        EXPECT_GE(p.cores, 1);
        at = p.end;
    }
    EXPECT_EQ(at, c.end);
    // The pipelines share the cores; no two pieces differ by more than a GOP and a core.
    int shared = 0;
    for (int i = 0; i < pipelines; i++)
        shared += pieces[i].cores;
    EXPECT_EQ(shared, c.cores);
    for (const Piece &p : pieces) {
        EXPECT_LE(std::abs((p.end - p.first) - (pieces[0].end - pieces[0].first)), c.gop);
        EXPECT_LE(std::abs(p.cores - pieces[0].cores), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spans, CapturePiecesCut,
    testing::Values(Cut{"TwoCoresKeepOnePipeline", 0, 4200, 30, 2, 3840, 2160, 3, 1, 1},
                    Cut{"ThreeCoresKeepOnePipeline", 0, 4200, 30, 3, 3840, 2160, 3, 1, 1},
                    Cut{"EightCoresKeepOnePipeline", 0, 4200, 30, 8, 1920, 1080, 3, 1, 1},
                    Cut{"TwelveCoresThreePipelinesOfThree", 0, 4200, 30, 12, 1920, 1080, 3, 3, 9},
                    Cut{"FifteenCoresTenSecondsOfOneEach", 0, 600, 30, 15, 1920, 1080, 3, 3, 3},
                    Cut{"FifteenCores4kFiveSeconds", 0, 300, 30, 15, 3840, 2160, 3, 3, 3},
                    Cut{"FifteenCores4kWholeSpan", 0, 4200, 30, 15, 3840, 2160, 3, 3, 9},
                    Cut{"SixteenCoresFourPipelines", 600, 4200, 30, 16, 1920, 1080, 3, 4, 12},
                    // Each pipeline holds about 1.2 GiB at 4K: three stay within 4 GB.
                    Cut{"SixteenCoresAt4kThreeInMemory", 0, 4200, 30, 16, 3840, 2160, 3, 3, 9},
                    Cut{"SixtyFourCoresAt1080p", 0, 4200, 30, 64, 1920, 1080, 3, 12, 24},
                    Cut{"AShortSpanKeepsOnePipeline", 0, 60, 30, 15, 1920, 1080, 3, 1, 1},
                    Cut{"SmallFramesNeedALongerSpan", 0, 600, 30, 15, 640, 480, 3, 1, 1},
                    Cut{"AFolderByFramesOneEach", 100, 4200, 1, 15, 640, 480, 1, 3, 3},
                    Cut{"AnUnevenEnd", 7, 1000, 12, 15, 1920, 1080, 3, 3, 6}),
    cut_name);

TEST(CapturePiecesCut, TheEnvironmentSetsThePipelinesWithinTheGops) {
    int pipelines = 0;
    setenv("PLOVIKA_CAPTURE_PIECES", "5", 1);
    EXPECT_EQ(plan_pieces(0, 600, 30, 2, 320, 240, 3, &pipelines).size(), 5u);
    EXPECT_EQ(pipelines, 5);
    EXPECT_EQ(plan_pieces(0, 60, 30, 15, 320, 240, 3, &pipelines).size(), 2u);
    setenv("PLOVIKA_CAPTURE_PIECES", "1", 1);
    EXPECT_EQ(plan_pieces(0, 4200, 30, 16, 3840, 2160, 3, &pipelines).size(), 1u);
    EXPECT_EQ(pipelines, 1);
    unsetenv("PLOVIKA_CAPTURE_PIECES");
}

// ---- The encoder's arguments: a piece's video is encoded as one pipeline's, and the join
// copies it and encodes the sound as one pipeline does.

std::vector<std::string> between(const std::vector<std::string> &a, const std::string &from,
                                 const std::string &to) {
    auto b = std::find(a.begin(), a.end(), from);
    return std::vector<std::string>(b, b == a.end() ? b : std::find(b + 1, a.end(), to));
}

TEST(CapturePiecesArguments, APieceEncodesTheVideoAloneAndTheJoinCopiesIt) {
    struct Case {
        int kind, quality;
    } cases[] = {{OUT_MP4, QUALITY_STANDARD},
                 {OUT_MOV, QUALITY_MASTER},
                 {OUT_MKV, QUALITY_MASTER},
                 {OUT_MKV, QUALITY_STANDARD},
                 {OUT_WEBM, QUALITY_STANDARD}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.quality));
        EncoderPlan plan = {c.kind, c.quality, 1920, 1080, 60, 6, "out.part"};
        std::vector<std::string> one = encoder_arguments(plan, 1024);
        std::vector<std::string> piece = piece_arguments(one, "piece.part");
        std::vector<std::string> join = join_arguments(one, "list.part", 15360);
        EXPECT_EQ(between(piece, "-c:v", "-an"), between(one, "-c:v", "-c:a"));
        EXPECT_EQ(between(piece, "-hide_banner", "-i"), between(one, "-hide_banner", "-i"));
        EXPECT_EQ(std::vector<std::string>(piece.end() - 4, piece.end()),
                  (std::vector<std::string>{"-an", "-f", "nut", "piece.part"}));
        for (const char *gone : {"pipe:4", "1:a", "-c:a", "-af"})
            EXPECT_EQ(std::count(piece.begin(), piece.end(), gone), 0) << gone;
        // The priming's trim goes with the sound, into the join.
        EXPECT_EQ(std::count(join.begin(), join.end(), "-af"),
                  std::count(one.begin(), one.end(), "-af"));
        EXPECT_EQ(std::count(join.begin(), join.end(), "pipe:3"), 0);
        EXPECT_EQ(between(join, "-f", "-f"),
                  (std::vector<std::string>{"-f", "concat", "-safe", "0", "-i", "list.part"}));
        EXPECT_EQ(between(join, "-c:v", "-c:a"), (std::vector<std::string>{"-c:v", "copy"}));
        std::vector<std::string> sound = between(one, "-c:a", "out.part");
        std::vector<std::string> joined = between(join, "-c:a", "-video_track_timescale");
        EXPECT_EQ(joined, sound);
        EXPECT_EQ(between(join, "s16le", "-map"), between(one, "s16le", "-map"));
        EXPECT_EQ(join.back(), "out.part");
    }
}

TEST(CapturePiecesArguments, TheListNamesEachPieceAndItsLength) {
    EXPECT_EQ(concat_list({".a.mp4.1.0.part", "it's"}, {30, 7}, 7),
              "ffconcat version 1.0\nfile '.a.mp4.1.0.part'\nduration 4.285714\n"
              "file 'it'\\''s'\nduration 1.000000\n");
}

} // namespace
