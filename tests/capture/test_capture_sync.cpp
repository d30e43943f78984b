// SPDX-License-Identifier: MIT
// The capture's sound against its picture, as a user's tools see them: each kind of output
// decoded by ffmpeg, its timestamps read by ffprobe, and the sound found in the tune's own PCM
// (decoded by ffmpeg too) by cross-correlation; and the chroma siting the video states.
#include <gtest/gtest.h>

#include "capture_encoder.h"
#include "capture_run.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const int kRate = 48000;
// The span of the demo captured: the tune is loud and busy here, so the correlation has one
// clear peak.
const int kFromSeconds = 26;
const char *const kFrom = "26";
const char *const kTo = "30";

// A stream's samples as ffmpeg decodes them from its start, mono at kRate.
std::vector<int16_t> decoded(const std::string &file) {
    RunResult r = run({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-map", "0:a:0", "-ac", "1",
                       "-ar", std::to_string(kRate), "-f", "s16le", "-"},
                      {}, 120);
    EXPECT_TRUE(exited_with(r.status, 0)) << file << ": " << r.err;
    std::vector<int16_t> s(r.out.size() / 2);
    for (size_t i = 0; i < s.size(); i++)
        s[i] = (int16_t)((unsigned char)r.out[2 * i] | (unsigned char)r.out[2 * i + 1] << 8);
    return s;
}

// When the first frame of a stream ("v:0", "a:0") that a decoder gives is shown or heard, in
// seconds, as ffprobe reads the file (a decoder's skip at the start included).
double first_frame_time(const std::string &file, const std::string &stream) {
    RunResult r =
        run({"ffprobe", "-v", "error", "-select_streams", stream, "-read_intervals", "%+#1",
             "-show_entries", "frame=pts_time", "-of", "default=nw=1:nk=1", file});
    EXPECT_TRUE(exited_with(r.status, 0)) << file << ": " << r.err;
    return atof(r.out.c_str());
}

// The lag in samples at which `got` holds `want` best, from -reach to reach: got[i + lag] is
// want[i]. The sums run over a second from half a second into the span, clear of both ends.
long best_lag(const std::vector<int16_t> &want, const std::vector<int16_t> &got, long reach,
              double *peak) {
    const long from = kRate / 2, n = kRate;
    long best = 0;
    double best_r = -2;
    double ww = 0;
    for (long i = from; i < from + n; i++)
        ww += double(want[i]) * want[i];
    for (long lag = -reach; lag <= reach; lag++) {
        double wg = 0, gg = 0;
        for (long i = from; i < from + n; i++) {
            long j = i + lag;
            double g = j >= 0 && j < (long)got.size() ? got[j] : 0;
            wg += want[i] * g;
            gg += g * g;
        }
        double r = gg > 0 && ww > 0 ? wg / std::sqrt(ww * gg) : 0;
        if (r > best_r) {
            best_r = r;
            best = lag;
        }
    }
    *peak = best_r;
    return best;
}

struct Output {
    const char *name;  // the case's name
    const char *out;   // OUT, relative to the scratch folder
    const char *sound; // the file that holds the sound, relative to the scratch folder
    bool video;
    const char *quality; // --quality
};

// A failure names the case, not its bytes.
void PrintTo(const Output &o, std::ostream *os) {
    *os << o.name;
}

class CaptureSync : public ::testing::TestWithParam<Output> {};

// The tune's first sample of the span is heard with the span's first frame: within a millisecond,
// as a player that takes the timestamps as they are (no edit list) plays it. The encoder's
// priming at the head of an AAC stream would put the sound 1024 samples (21.3 ms) late, and
// Opus's pre-skip, where the muxer moves the video to make room for it, 7 ms early.
TEST_P(CaptureSync, TheSoundIsInStepWithThePicture) {
    const Output &o = GetParam();
    ScratchDir dir{"sync"};
    RunResult r = run_plovika({"--capture", o.out, "--from", kFrom, "--to", kTo, "--size",
                               "320x240", "--quality", o.quality},
                              dir.path);
    ASSERT_TRUE(exited_with(r.status, 0)) << r.err;
    std::string file = dir.path + "/" + o.sound;
    // The tune from its start, cut at the span: ffmpeg's own seek in an Ogg Vorbis file lands
    // 216 samples (4.9 ms) before the time asked for, where decoding from the start gives
    // oggdec's samples.
    std::vector<int16_t> want = decoded(PLOVIKA_DEMO_DIR "/yo.ogg");
    ASSERT_GT(want.size(), size_t(kFromSeconds * kRate));
    want.erase(want.begin(), want.begin() + kFromSeconds * kRate);
    std::vector<int16_t> got = decoded(file);
    ASSERT_GE(want.size(), size_t(2 * kRate));
    ASSERT_GE(got.size(), size_t(3 * kRate)) << file;
    double peak = 0;
    long lag = best_lag(want, got, kRate / 20, &peak);
    // The sound is the tune's, not merely like it.
    EXPECT_GT(peak, 0.95) << "lag " << lag;
    double heard = lag / double(kRate);
    if (o.video)
        heard += first_frame_time(file, "a:0") - first_frame_time(file, "v:0");
    printf("%s: the tune's sample of the first frame is heard %+.3f ms after it (lag %ld "
           "samples, correlation %.4f)\n",
           o.name, heard * 1000, lag, peak);
    EXPECT_LT(std::fabs(heard), 0.001) << o.name << ": " << heard * 1000 << " ms";
    // The sound lasts as long as the picture, within an AAC or Opus frame.
    if (o.video) {
        RunResult d = run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "stream=duration", "-of", "default=nw=1:nk=1", file});
        double duration = atof(d.out.c_str());
        if (d.out.find("N/A") == std::string::npos && duration > 0) {
            EXPECT_NEAR(duration, 4.0, 0.03) << o.name;
        }
    }
}

const Output kOutputs[] = {
    {"PngFolderSoundtrack", "frames", "frames/soundtrack.wav", false, "standard"},
    {"Mp4", "a.mp4", "a.mp4", true, "standard"},
    {"Mov", "a.mov", "a.mov", true, "standard"},
    {"Mkv", "a.mkv", "a.mkv", true, "standard"},
    {"Webm", "a.webm", "a.webm", true, "standard"},
    // The lossless master's PCM, and the masters' other encoder settings.
    {"MkvMaster", "m.mkv", "m.mkv", true, "master"},
    {"Mp4Master", "m.mp4", "m.mp4", true, "master"},
    {"WebmMaster", "m.webm", "m.webm", true, "master"},
};

INSTANTIATE_TEST_SUITE_P(Capture, CaptureSync, ::testing::ValuesIn(kOutputs),
                         [](const ::testing::TestParamInfo<Output> &info) {
                             return std::string(info.param.name);
                         });

// A span shorter than the AAC priming (one frame at 60 fps, 800 samples) still has its sound
// stream, of the priming alone, as long as the picture within an AAC frame.
TEST(CaptureSync, AOneFrameVideoHasItsSoundStream) {
    ScratchDir dir{"frame"};
    for (const char *out : {"a.mp4", "a.mov", "a.webm"}) {
        RunResult r = run_plovika({"--capture", out, "--from", "10", "--to", "10.01"}, dir.path);
        ASSERT_TRUE(exited_with(r.status, 0)) << out << ": " << r.err;
        RunResult p = run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                           "stream=codec_type", "-of", "default=nw=1:nk=1", dir.path + "/" + out});
        EXPECT_EQ(p.out, "audio\n") << out;
    }
}

// The priming that the capture makes up for is the encoder's own, as ffmpeg tells it: a frame of
// AAC, Opus's 6.5 ms, none for FLAC and PCM, without the line that says it had to be guessed.
TEST(CaptureSync, TheEncodersPrimingIsWhatFfmpegSays) {
    std::string ffmpeg = find_encoder();
    ASSERT_FALSE(ffmpeg.empty());
    struct Case {
        int kind, quality;
        long priming;
    } cases[] = {
        {OUT_MP4, QUALITY_STANDARD, 1024}, {OUT_MOV, QUALITY_MASTER, 1024},
        {OUT_WEBM, QUALITY_STANDARD, 312}, {OUT_MKV, QUALITY_STANDARD, 0},
        {OUT_MKV, QUALITY_MASTER, 0},
    };
    for (const Case &c : cases) {
        EncoderPlan plan = {c.kind, c.quality, 320, 240, 60, 1, "unused"};
        long priming = -1;
        std::string err = stderr_of([&] { priming = encoder_priming(ffmpeg, plan); });
        EXPECT_EQ(priming, c.priming) << c.kind << " " << c.quality;
        EXPECT_EQ(err, "") << c.kind << " " << c.quality;
    }
}

} // namespace
