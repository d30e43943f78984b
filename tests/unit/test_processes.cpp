// SPDX-License-Identifier: MIT
// The records between the demo's two processes and the decisions taken on them, without a fork.
#include <gtest/gtest.h>

#include "processes.h"
#include "vorbis.h"

#include <climits>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <vector>

static XF86VidModeModeInfo mode_line(unsigned dotclock, unsigned short h, unsigned short v,
                                     unsigned flags) {
    XF86VidModeModeInfo m = {};
    m.dotclock = dotclock;
    m.hdisplay = h;
    m.hsyncstart = (unsigned short)(h + 24);
    m.hsyncend = (unsigned short)(h + 160);
    m.htotal = (unsigned short)(h + 320);
    m.hskew = 7;
    m.vdisplay = v;
    m.vsyncstart = (unsigned short)(v + 3);
    m.vsyncend = (unsigned short)(v + 9);
    m.vtotal = (unsigned short)(v + 38);
    m.flags = flags;
    return m;
}

static void expect_same_mode(const XF86VidModeModeInfo &a, const XF86VidModeModeInfo &b) {
    EXPECT_EQ(a.dotclock, b.dotclock);
    EXPECT_EQ(a.hdisplay, b.hdisplay);
    EXPECT_EQ(a.hsyncstart, b.hsyncstart);
    EXPECT_EQ(a.hsyncend, b.hsyncend);
    EXPECT_EQ(a.htotal, b.htotal);
    EXPECT_EQ(a.hskew, b.hskew);
    EXPECT_EQ(a.vdisplay, b.vdisplay);
    EXPECT_EQ(a.vsyncstart, b.vsyncstart);
    EXPECT_EQ(a.vsyncend, b.vsyncend);
    EXPECT_EQ(a.vtotal, b.vtotal);
    EXPECT_EQ(a.flags, b.flags);
}

// Each record comes back as it went, with nothing of the sender's private data, and a stream of
// records decodes one after the other.
TEST(GateRecords, ModeAndGoComeBackAsSentOneAfterTheOther) {
    struct Case {
        int screen;
        XF86VidModeModeInfo mode;
    };
    const Case cases[] = {
        {0, mode_line(65000, 1024, 768, 0xa)},
        {1, mode_line(25175, 640, 480, 0)},
        {INT_MAX, mode_line(UINT_MAX, 65000, 65000, UINT_MAX)},
    };
    for (const Case &c : cases) {
        GateRecord mode = {};
        mode.tag = GATE_MODE;
        mode.screen = c.screen;
        mode.mode = c.mode;
        INT32 private_data[2] = {1, 2};
        mode.mode.privsize = 2;
        mode.mode.c_private = private_data;
        GateRecord go = {};
        go.tag = GATE_GO;
        GateRecord end = {};
        end.tag = GATE_END;
        end.signal = c.screen == 0 ? 0 : SIGHUP;

        std::vector<unsigned char> stream(2 * GATE_RECORD_MAX);
        size_t n = encode_gate_record(mode, stream.data());
        ASSERT_LE(n, (size_t)GATE_RECORD_MAX);
        EXPECT_EQ(n, (size_t)gate_payload_size(GATE_MODE) + 1);
        size_t m = encode_gate_record(go, stream.data() + n);
        EXPECT_EQ(m, 1u);
        size_t e = encode_gate_record(end, stream.data() + n + m);
        EXPECT_EQ(e, (size_t)gate_payload_size(GATE_END) + 1);

        GateRecord back;
        memset(&back, 0x55, sizeof back);
        ASSERT_EQ(decode_gate_record(stream.data(), n + m, &back), (int)n);
        EXPECT_EQ(back.tag, GATE_MODE);
        EXPECT_EQ(back.screen, c.screen);
        expect_same_mode(back.mode, c.mode);
        EXPECT_EQ(back.mode.privsize, 0);
        EXPECT_EQ(back.mode.c_private, nullptr);
        ASSERT_EQ(decode_gate_record(stream.data() + n, m + e, &back), 1);
        EXPECT_EQ(back.tag, GATE_GO);
        ASSERT_EQ(decode_gate_record(stream.data() + n + m, e, &back), (int)e);
        EXPECT_EQ(back.tag, GATE_END);
        EXPECT_EQ(back.signal, end.signal);
    }
}

// A monitor's CRTC as it was comes back as sent, a position left of or above the screen's origin
// and the largest ids included.
TEST(GateRecords, CrtcSettingComesBackAsSent) {
    struct Case {
        int screen;
        CrtcSetting crtc;
    };
    const Case cases[] = {
        {0, {62, 94, 0, 0, 1}},
        {0, {63, 100, 1024, 0, 2}},
        {1, {UINT32_MAX, UINT32_MAX, -1920, -1080, 0x30}},
    };
    for (const Case &c : cases) {
        GateRecord record = {};
        record.tag = GATE_CRTC;
        record.screen = c.screen;
        record.crtc = c.crtc;
        unsigned char bytes[GATE_RECORD_MAX];
        size_t n = encode_gate_record(record, bytes);
        EXPECT_EQ(n, (size_t)gate_payload_size(GATE_CRTC) + 1);
        GateRecord back;
        memset(&back, 0x55, sizeof back);
        ASSERT_EQ(decode_gate_record(bytes, n, &back), (int)n);
        EXPECT_EQ(back.tag, GATE_CRTC);
        EXPECT_EQ(back.screen, c.screen);
        EXPECT_EQ(back.crtc.crtc, c.crtc.crtc);
        EXPECT_EQ(back.crtc.mode, c.crtc.mode);
        EXPECT_EQ(back.crtc.x, c.crtc.x);
        EXPECT_EQ(back.crtc.y, c.crtc.y);
        EXPECT_EQ(back.crtc.rotation, c.crtc.rotation);
        for (size_t len = 0; len < n; len++)
            EXPECT_EQ(decode_gate_record(bytes, len, &back), 0) << len << " bytes";
    }
}

// A record cut short is not yet a record, at every length; a tag that is no record's is refused
// at once, whatever follows it.
TEST(GateRecords, ShortInputWaitsAndUnknownTagsAreRefused) {
    GateRecord mode = {};
    mode.tag = GATE_MODE;
    mode.mode = mode_line(65000, 1024, 768, 0);
    unsigned char bytes[GATE_RECORD_MAX];
    size_t n = encode_gate_record(mode, bytes);
    GateRecord back;
    for (size_t len = 0; len < n; len++)
        EXPECT_EQ(decode_gate_record(bytes, len, &back), 0) << len << " bytes";
    const unsigned char unknown[] = {0, 'g', 'm', 0xff};
    for (unsigned char tag : unknown) {
        unsigned char other[GATE_RECORD_MAX] = {tag};
        EXPECT_EQ(gate_payload_size(tag), -1) << "tag " << (int)tag;
        EXPECT_EQ(decode_gate_record(other, sizeof other, &back), -1) << "tag " << (int)tag;
    }
}

// The clock records after the go, one after the other in a stream with a reload between them,
// and where each puts the tune's position 0 on the monotonic clock.
TEST(GateRecords, ClockRecordsComeBackWithTheirOrigin) {
    struct Case {
        double demo_ms;
        long long monotonic_ms;
        int paused;
        long long origin;
    };
    const Case cases[] = {
        {0, 5000, 0, 5000},
        {40000, 123456789, 0, 123416789},
        {40000.4, 123456789, 1, 123416789}, // to the nearest millisecond
        {40000.6, 123456789, 0, 123416788},
        {73999, 1LL << 40, 1, (1LL << 40) - 73999},
        {86400000.0 * 365, 86400000LL * 400, 0, 86400000LL * 35},
    };
    std::vector<unsigned char> stream;
    for (const Case &c : cases) {
        GateRecord clock = {};
        clock.tag = GATE_CLOCK;
        clock.demo_ms = c.demo_ms;
        clock.monotonic_ms = c.monotonic_ms;
        clock.paused = c.paused;
        GateRecord reload = {};
        reload.tag = GATE_RELOAD;
        unsigned char bytes[GATE_RECORD_MAX];
        for (const GateRecord &r : {clock, reload}) {
            size_t n = encode_gate_record(r, bytes);
            ASSERT_EQ(n, (size_t)gate_payload_size(r.tag) + 1);
            stream.insert(stream.end(), bytes, bytes + n);
        }
    }
    size_t at = 0;
    for (const Case &c : cases) {
        GateRecord back;
        int n = decode_gate_record(stream.data() + at, stream.size() - at, &back);
        ASSERT_GT(n, 0);
        at += (size_t)n;
        EXPECT_EQ(back.tag, GATE_CLOCK);
        EXPECT_EQ(back.demo_ms, c.demo_ms);
        EXPECT_EQ(back.monotonic_ms, c.monotonic_ms);
        EXPECT_EQ(back.paused, c.paused);
        EXPECT_EQ(clock_record_origin(back), c.origin) << c.demo_ms;
        ASSERT_EQ(decode_gate_record(stream.data() + at, stream.size() - at, &back), 1);
        EXPECT_EQ(back.tag, GATE_RELOAD);
        at += 1;
    }
    EXPECT_EQ(at, stream.size());
}

TEST(FirstSample, RecordComesBackAsSent) {
    for (long long ms : {0LL, 1LL, 123456789012LL, LLONG_MAX, -5LL}) {
        unsigned char bytes[FIRST_SAMPLE_RECORD_SIZE];
        encode_first_sample(ms, bytes);
        EXPECT_EQ(decode_first_sample(bytes), ms);
    }
}

// The clock starts at the record only when it is sane: not in the future, not more than a second
// before the go.
TEST(FirstSample, StartIsTheRecordOnlyWhenSane) {
    struct Case {
        long long go, now;
        int have_record;
        long long record, start;
    };
    const Case cases[] = {
        {10000, 10100, 1, 10040, 10040}, // the usual: a little after the go
        {10000, 10100, 1, 10100, 10100}, // the wait ended the very millisecond it played
        {10000, 10100, 1, 10101, 10100}, // in the future
        {10000, 10100, 1, 9000, 9000},   // a device that says it played before the go
        {10000, 10100, 1, 8999, 10100},  // ... by more than a second
        {10000, 10100, 0, 10040, 10100}, // no record came
    };
    for (const Case &c : cases)
        EXPECT_EQ(first_sample_start(c.go, c.now, c.have_record, c.record), c.start)
            << "go " << c.go << " now " << c.now << " record " << c.record;
}

// Which ends of the render process leave the music process to put the desktop's mode back.
TEST(RenderStatus, ModeIsRestoredUnlessTheRenderProcessSaysItNeverLeftItSwitched) {
    struct Case {
        int wait_status;
        int restore;
    };
    const Case cases[] = {
        {W_EXITCODE(RENDER_ENDED, 0), 0}, {W_EXITCODE(RENDER_MAY_BE_SWITCHED, 0), 1},
        {W_EXITCODE(0, SIGKILL), 1},      {W_EXITCODE(0, SIGSEGV), 1},
        {W_EXITCODE(0, SIGTERM), 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(render_may_have_left_mode(c.wait_status), c.restore)
            << "wait status " << c.wait_status;
}

// What the started command ends with, by what happened; -SIG is death by SIG.
TEST(DemoEnd, ByWhatHappened) {
    const int ended = W_EXITCODE(RENDER_ENDED, 0), no_window = W_EXITCODE(RENDER_NO_WINDOW, 0),
              lost = W_EXITCODE(RENDER_MAY_BE_SWITCHED, 0), crashed = W_EXITCODE(0, SIGSEGV);
    struct Case {
        const char *what;
        int request, tune, render, status;
    };
    const Case cases[] = {
        {"Escape while the music plays", 0, MUSIC_STOPPED, ended, 0},
        {"Escape after the music", 0, MUSIC_PLAYED, ended, 0},
        {"Escape while the tune still opens", 0, -1, ended, 0},
        {"Escape after the card failed", 0, MUSIC_FAILED, ended, 1},
        {"Escape on a machine without sound", 0, MUSIC_SILENT, ended, 0},
        {"a crash on a machine without sound", 0, MUSIC_SILENT, crashed, 1},
        {"no window", 0, -1, no_window, 1},
        {"the display lost", 0, MUSIC_STOPPED, lost, 1},
        {"a crash of the render process", 0, MUSIC_STOPPED, crashed, 1},
        {"SIGTERM while playing", SIGTERM, MUSIC_STOPPED, ended, -SIGTERM},
        {"SIGINT after the music", SIGINT, MUSIC_PLAYED, ended, -SIGINT},
        {"SIGHUP without a card", SIGHUP, MUSIC_SILENT, ended, -SIGHUP},
        {"SIGTERM while the window opens", SIGTERM, -1, no_window, -SIGTERM},
    };
    for (const Case &c : cases)
        EXPECT_EQ(demo_status(c.request, c.tune, c.render), c.status) << c.what;
}

// A request that came in ignored is answered when a process sent it, not when the terminal did.
TEST(DemoEnd, IgnoredRequestsAreAnsweredOnlyFromAProcess) {
    struct Case {
        int came_ignored, si_code, honoured;
    };
    const Case cases[] = {
        {0, SI_USER, 1}, {0, SI_KERNEL, 1}, {0, SI_QUEUE, 1}, {0, SI_TKILL, 1},
        {1, SI_USER, 1}, {1, SI_QUEUE, 1},  {1, SI_TKILL, 1}, {1, SI_KERNEL, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(request_honoured(c.came_ignored, c.si_code), c.honoured)
            << "came in ignored " << c.came_ignored << ", si_code " << c.si_code;
}

// The stages the render process tells before its first frame come back as sent.
TEST(GateRecords, StagesComeBackAsSent) {
    for (int stage : {STAGE_STARTING, STAGE_WINDOW, STAGE_FIRST_FRAME, STAGE_DRAWING}) {
        GateRecord record = {};
        record.tag = GATE_STAGE;
        record.stage = stage;
        unsigned char bytes[GATE_RECORD_MAX];
        size_t n = encode_gate_record(record, bytes);
        EXPECT_EQ(n, (size_t)gate_payload_size(GATE_STAGE) + 1);
        GateRecord back;
        ASSERT_EQ(decode_gate_record(bytes, n, &back), (int)n);
        EXPECT_EQ(back.tag, GATE_STAGE);
        EXPECT_EQ(back.stage, stage);
    }
}

// What the music process says of a render process that ended before its first frame was shown:
// a death by a signal only, with where it was, the display and any memory limit.
TEST(StartFailure, ACrashBeforeTheFirstFrameIsSaidWithWhereItWas) {
    struct Case {
        int wait_status, stage;
        long long limit;
        const char *line; // null: no line
    };
    const Case cases[] = {
        {SIGSEGV, STAGE_WINDOW, 300000LL << 10,
         "The render process died of SIGSEGV on display :5 while it made its window and GL "
         "context, with a memory limit of 292 MiB (ulimit -v)"},
        {SIGABRT, STAGE_FIRST_FRAME, -1,
         "The render process died of SIGABRT on display :5 before its first frame"},
        {SIGKILL, STAGE_STARTING, -1,
         "The render process died of SIGKILL on display :5 before it opened the display"},
        {SIGSEGV, STAGE_DRAWING, -1, nullptr},
        {W_EXITCODE(1, 0), STAGE_WINDOW, -1, nullptr},
        {W_EXITCODE(RENDER_NO_WINDOW, 0), STAGE_WINDOW, 1LL << 30, nullptr},
        {W_EXITCODE(RENDER_MAY_BE_SWITCHED, 0), STAGE_FIRST_FRAME, -1, nullptr},
    };
    for (const Case &c : cases) {
        char line[256] = "untouched";
        int said = start_failure_line(line, sizeof line, c.wait_status, c.stage, ":5", c.limit);
        EXPECT_EQ(said, c.line != nullptr) << line;
        if (c.line) {
            EXPECT_STREQ(line, c.line);
        }
    }
}
