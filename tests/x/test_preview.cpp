// SPDX-License-Identifier: MIT
// `plovika --preview` on a private Xvfb under openbox, driven through XTEST and watched from
// outside: the managed window and its size, the keys read back from the title, a picture
// replaced on disk showing on screen, and the same keys doing nothing without --preview. Every
// time and section a title names is the timeline table's, so that moved cuts and new sections
// leave these tests as they are.
#include <gtest/gtest.h>

#include "demo.h"
#include "main.h"
#include "picture_table.h"
#include "png_read.h"
#include "png_write.h"
#include "rig.h"
#include "scene_time.h"
#include "tune.h"
#include "xserver.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const double kUp = 20;

// The row of the timeline with this key; 0, after a failure, for none.
int row_of(const char *key) {
    for (int i = 0; i < timeline_length; i++)
        if (std::string(timeline[i].key) == key)
            return i;
    ADD_FAILURE() << "no section " << key << " in the timeline";
    return 0;
}

// The first whole millisecond of a row: where Page Up lands, from 0 after one press more than the
// row's index.
long long first_ms(int row) {
    return timeline[row].after + 1;
}

// The title at `ms` with these flags: the tenths cut, and the section that the table puts there.
std::string title_at(long long ms, const char *flags = " (paused)") {
    char time[48];
    snprintf(time, sizeof time, "PLOVIKA %lld.%lld s", ms / 1000, ms / 100 % 10);
    int row = ms > 0 ? timeline_section((float)ms) : -1;
    return time + (row >= 0 ? std::string(", section ") + timeline[row].label : "") + flags;
}

void pause_for(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * time_scale()));
}

// A working directory with copies of the built pictures (so that the test may replace them) and
// the built tune, or a tune of `tune_seconds` of its own.
std::string preview_workdir(int tune_seconds) {
    std::string dir = make_workdir(false);
    mkdir((dir + "/pictures").c_str(), 0755);
    for (const PictureAsset &p : pictures)
        write_file(dir + "/" + p.path, read_file(std::string(PLOVIKA_DEMO_DIR) + "/" + p.path));
    if (tune_seconds > 0)
        EXPECT_EQ(make_tune(dir, "yo", 2, tune_seconds * 44100), dir + "/yo.ogg");
    else if (symlink(PLOVIKA_DEMO_DIR "/yo.ogg", (dir + "/yo.ogg").c_str()) != 0)
        perror("symlink");
    return dir;
}

struct PreviewRig : DemoRig {
    Window w = None;
    int tune_seconds = 0; // the built tune unless set

    // The program with `args` under a window manager, up to its managed, viewable window.
    bool start(const std::vector<std::string> &args) {
        server = start_xvfb(1024, 768);
        if (!connect(true))
            return false;
        std::vector<std::string> command = {PLOVIKA_BINARY};
        command.insert(command.end(), args.begin(), args.end());
        demo = start_demo(server.display, preview_workdir(tune_seconds), {}, command);
        wait_until(
            [&] {
                Window c = find_class_window(d, "plovika");
                WindowInfo info;
                if (c == None || !window_info(d, c, &info) || !info.viewable || !info.managed)
                    return false;
                w = c;
                return true;
            },
            kUp);
        return w != None;
    }
    std::string title() {
        return window_name(d, w);
    }
    // The window's size as the server has it, "WxH"; "" when it cannot be read.
    std::string size() {
        WindowInfo info;
        if (!window_info(d, w, &info))
            return "";
        return std::to_string(info.width) + "x" + std::to_string(info.height);
    }
    // The clock paused and at 0, for keys whose titles are then exact.
    void pause_at_start() {
        key(XK_space);
        key(XK_Home);
    }
    // From a paused 0, Page Up to the first millisecond of the section with this key; that
    // millisecond.
    long long page_up_to(const char *section) {
        int row = row_of(section);
        for (int i = 0; i <= row; i++)
            key(XK_Prior);
        return first_ms(row);
    }
    // Waits until the title is `want`; the title it had last, for the failure message.
    std::string wait_title(const std::string &want, double seconds = 5) {
        std::string seen;
        wait_until(
            [&] {
                seen = title();
                return seen == want;
            },
            seconds);
        return seen;
    }
    void key(unsigned long keysym, bool shift = false) {
        focus_window(d, w);
        send_key(d, keysym, shift);
    }
    // The window's pixel at (x, y) of its own, 0xRRGGBB.
    unsigned pixel(int x, int y) {
        XImage *img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!img)
            return 0xffffffffu;
        unsigned long p = XGetPixel(img, 0, 0);
        XDestroyImage(img);
        return unsigned(p & 0xffffff);
    }
};

#define ASSERT_PREVIEW_UP(rig, ...)                                                                \
    ASSERT_TRUE((rig).start(__VA_ARGS__)) << (rig).server.log << read_file((rig).demo.err_path)

struct KeyStep {
    unsigned long keysym;
    int times;
    long long ms;      // the time once the keys have been taken; -1: wherever, paused
    const char *flags; // the title's flags then
};

// From a paused 0, each row's keys in turn; a paused clock makes every title exact. Page Up and
// Down go to the starts of the table's sections around 11 s; the step keys move 1/60 s, so six
// of them are 100 ms and show in the tenths.
TEST(Preview, KeysMoveTheClockAsTheTitleShows) {
    PreviewRig rig;
    ASSERT_PREVIEW_UP(rig, {"--preview", "--mute"});
    WindowInfo info;
    ASSERT_TRUE(window_info(rig.d, rig.w, &info));
    EXPECT_EQ(info.width, 640u);
    EXPECT_EQ(info.height, 480u);
    // The first frame names the time.
    EXPECT_TRUE(wait_until([&] { return rig.title().rfind("PLOVIKA ", 0) == 0; }, 5))
        << rig.title();

    const int next = timeline_section(11000) + 1;
    ASSERT_LT(next + 1, timeline_length) << "two sections after the one at 11 s";
    const long long down = std::max(first_ms(next) - 10000, 0LL);
    const long long step = scene_step_at(down);
    const KeyStep steps[] = {
        {XK_space, 1, -1, nullptr},
        {XK_Home, 1, 0, " (paused)"},
        {XK_Up, 1, 10000, " (paused)"},
        {XK_Right, 2, 12000, " (paused)"},
        {XK_Left, 1, 11000, " (paused)"},
        {XK_Prior, 1, first_ms(next), " (paused)"},
        {XK_Prior, 1, first_ms(next + 1), " (paused)"},
        {XK_Next, 1, first_ms(next), " (paused)"},
        {XK_Down, 1, down, " (paused)"},
        {XK_period, 6, scene_step_start(step + 6), " (paused)"},
        {XK_comma, 6, scene_step_start(step), " (paused)"},
        {XK_l, 1, scene_step_start(step), " (paused, loop)"},
        {XK_l, 1, scene_step_start(step), " (paused)"},
        {XK_Home, 1, 0, " (paused)"},
    };
    for (const KeyStep &s : steps) {
        for (int i = 0; i < s.times; i++)
            rig.key(s.keysym);
        if (s.ms >= 0) {
            const std::string want = title_at(s.ms, s.flags);
            EXPECT_EQ(rig.wait_title(want), want);
        } else {
            std::string seen;
            EXPECT_TRUE(wait_until(
                [&] { return (seen = rig.title()).find("(paused)") != std::string::npos; }, 5))
                << seen;
        }
    }
    // Shift held gives the same keys; Space goes on from the held time.
    rig.key(XK_Right, true);
    EXPECT_EQ(rig.wait_title(title_at(1000)), title_at(1000));
    // Paused, the picture holds still; going on, the grid warps again.
    EXPECT_FALSE(keeps_drawing(rig.d, rig.w, 1)) << "a paused picture moved";
    rig.key(XK_space);
    EXPECT_TRUE(keeps_drawing(rig.d, rig.w, 2));
    // Half a second on, or more: a loaded machine may look at the title only later. Whatever the
    // time shown, the section beside it is the table's for that time.
    std::string title;
    EXPECT_TRUE(wait_until(
        [&] {
            title = rig.title();
            double s = 0;
            return sscanf(title.c_str(), "PLOVIKA %lf s", &s) == 1 && s >= 1.5 &&
                   title.rfind(title_at((long long)(s * 1000 + 0.5), ""), 0) == 0;
        },
        5))
        << title;
    EXPECT_EQ(rig.title().find("paused"), std::string::npos) << rig.title();
}

// A loop of the strobe's section comes back to its start again and again; here in a window of
// another size.
TEST(Preview, ALoopPlaysItsSectionAgain) {
    PreviewRig rig;
    ASSERT_PREVIEW_UP(rig, {"--preview", "--mute", "--size", "800x600"});
    EXPECT_EQ(rig.size(), "800x600");
    rig.pause_at_start();
    const int row = row_of("flash-grid");
    const long long first = rig.page_up_to("flash-grid");
    ASSERT_EQ(rig.wait_title(title_at(first)), title_at(first));
    // Within its last second, whose whole second is not its first's.
    const int seconds = int((timeline[row].until - first) / 1000);
    ASSERT_GE(seconds, 1) << "the section lasts a second or less";
    for (int i = 0; i < seconds; i++)
        rig.key(XK_Right);
    rig.key(XK_l);
    const long long near_end = first + seconds * 1000;
    ASSERT_EQ(rig.wait_title(title_at(near_end, " (paused, loop)")),
              title_at(near_end, " (paused, loop)"));
    rig.key(XK_space);
    // It passes the section's end within a second and comes back to its first second, looping
    // still.
    const std::string back = "PLOVIKA " + std::to_string(first / 1000) + ".";
    std::string seen;
    EXPECT_TRUE(wait_until([&] { return (seen = rig.title()).rfind(back, 0) == 0; }, 3)) << seen;
    EXPECT_NE(seen.find(std::string("section ") + timeline[row].label + " (loop)"),
              std::string::npos)
        << seen;
}

// The closing card (the section "final") fills the window: a new card put in place by a rename
// shows within a second, the clock held; a damaged one keeps it, with one line.
TEST(Preview, APictureReplacedOnDiskShowsWithinASecond) {
    PreviewRig rig;
    ASSERT_PREVIEW_UP(rig, {"--preview", "--mute"});
    rig.pause_at_start();
    const std::string at = title_at(rig.page_up_to("final"));
    ASSERT_EQ(rig.wait_title(at), at);
    const std::string card = rig.demo.workdir + "/pictures/lolsex.png";
    const std::string temp = rig.demo.workdir + "/pictures/.lolsex.png.new";

    std::vector<unsigned char> green(64 * 64 * 3);
    for (size_t i = 0; i < green.size(); i += 3)
        green[i + 1] = 255;
    ASSERT_TRUE(write_png(temp, 64, 64, 3, green.data()));
    auto is_green = [](unsigned p) {
        return (p >> 8 & 0xff) > 200 && (p >> 16) < 60 && (p & 0xff) < 60;
    };
    ASSERT_FALSE(is_green(rig.pixel(320, 240))) << std::hex << rig.pixel(320, 240);
    auto renamed = std::chrono::steady_clock::now();
    ASSERT_EQ(rename(temp.c_str(), card.c_str()), 0);
    unsigned p = 0;
    ASSERT_TRUE(wait_until([&] { return is_green(p = rig.pixel(320, 240)); }, 3)) << std::hex << p;
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - renamed).count();
    EXPECT_LT(took, 1.0 * time_scale());
    printf("the new picture showed %.0f ms after the rename\n", took * 1000);
    EXPECT_EQ(rig.title(), at) << "the clock moved";

    // Written in place this time, and cut off half-way.
    std::string bytes = read_file(PLOVIKA_DEMO_DIR "/pictures/lolsex.png");
    ASSERT_TRUE(write_file(card, bytes.substr(0, bytes.size() / 2)));
    const std::string line = "Could not load picture pictures/lolsex.png";
    EXPECT_TRUE(
        wait_until([&] { return read_file(rig.demo.err_path).find(line) != std::string::npos; }, 3))
        << read_file(rig.demo.err_path);
    pause_for(0.3);
    EXPECT_TRUE(is_green(rig.pixel(320, 240))) << std::hex << rig.pixel(320, 240);
    EXPECT_EQ(count_of(read_file(rig.demo.err_path), line), 1) << read_file(rig.demo.err_path);
    EXPECT_EQ(rig.title(), at);
}

// The window's pixels as 0xRRGGBB, row by row from the top; empty when it cannot be read.
std::vector<unsigned> window_pixels(Display *d, Window w, int width, int height) {
    XImage *img = XGetImage(d, w, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!img)
        return {};
    std::vector<unsigned> px(size_t(width) * height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            px[size_t(y) * width + x] = unsigned(XGetPixel(img, x, y) & 0xffffff);
    XDestroyImage(img);
    return px;
}

// How many pixels of the window differ by more than 2 levels from the offline capture's frame
// at `ms` (-1 when there is none): the capture draws every frame from the demo's own model of
// time, so it is the picture a jump must land on, carried state and all.
int pixels_unlike_capture(const std::vector<unsigned> &shown, const std::string &data, long long ms,
                          int width = 640, int height = 480) {
    ScratchDir out("preview-capture");
    char from[32], to[32];
    snprintf(from, sizeof from, "%.3f", ms / 1000.0);
    snprintf(to, sizeof to, "%.3f", (ms + 1) / 1000.0);
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    RunResult r = run({PLOVIKA_BINARY, "--capture", out.path + "/frames", "--data", data, "--from",
                       from, "--to", to, "--size", size},
                      {"DISPLAY="}, 120);
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    if (!exited_with(r.status, 0) ||
        !read_png_rgb(out.path + "/frames/frame_000000.png", &w, &h, &rgb) || w != width ||
        h != height || shown.size() != size_t(w) * h) {
        ADD_FAILURE() << r.err;
        return -1;
    }
    int unlike = 0;
    for (size_t i = 0; i < shown.size(); i++) {
        int d = 0;
        for (int c = 0; c < 3; c++)
            d = std::max(d, std::abs(int(shown[i] >> (16 - 8 * c) & 0xff) - rgb[i * 3 + c]));
        unlike += d > 2;
    }
    return unlike;
}

struct Seek {
    std::vector<unsigned long> keys;
    long long ms; // where the keys land, the title naming it and its section
};

// Jumps forward and back, paused, land on the very frame that a capture draws at that time:
// the scene's state after a jump is that of the frames before it, not of the frames seen.
TEST(Preview, AJumpShowsTheFrameACaptureDrawsThere) {
    PreviewRig rig;
    ASSERT_PREVIEW_UP(rig, {"--preview", "--mute"});
    rig.key(XK_space);
    const Seek seeks[] = {
        {{XK_Home, XK_Up, XK_Up, XK_Up, XK_Up, XK_Right, XK_Right, XK_Right, XK_Right, XK_Right},
         45000},
        {{XK_Down, XK_Down, XK_Left, XK_Left, XK_Left, XK_Left, XK_Left}, 20000},
        {{XK_Up, XK_period, XK_period, XK_period}, 30050},
        {{XK_Up, XK_Up, XK_Up, XK_Right, XK_Right, XK_Right, XK_Down, XK_Down, XK_Down}, 33050},
    };
    for (const Seek &s : seeks) {
        for (unsigned long k : s.keys)
            rig.key(k);
        const std::string title = title_at(s.ms);
        ASSERT_EQ(rig.wait_title(title), title);
        // The frame after the title's, so that it is one drawn at the new time.
        pause_for(0.2);
        std::vector<unsigned> shown = window_pixels(rig.d, rig.w, 640, 480);
        int unlike = pixels_unlike_capture(shown, rig.demo.workdir, s.ms);
        EXPECT_GE(unlike, 0);
        EXPECT_LE(unlike, 640 * 480 / 1000) << title;
    }
}

// In a window taller than 4:3 the picture is whole between black bars above and below, as a
// capture of that size holds it, not cut at the sides.
TEST(Preview, ATallWindowShowsThePictureACaptureOfItsSizeHolds) {
    PreviewRig rig;
    ASSERT_PREVIEW_UP(rig, {"--preview", "--mute", "--size", "480x640"});
    ASSERT_EQ(rig.size(), "480x640");
    rig.pause_at_start();
    for (unsigned long k :
         {XK_Up, XK_Up, XK_Up, XK_Up, XK_Right, XK_Right, XK_Right, XK_Right, XK_Right})
        rig.key(k);
    const std::string at = title_at(45000);
    ASSERT_EQ(rig.wait_title(at), at);
    pause_for(0.2);
    std::vector<unsigned> shown = window_pixels(rig.d, rig.w, 480, 640);
    ASSERT_EQ(shown.size(), 480u * 640u);
    // The picture is 480x360 from row 140; the bars are black.
    for (int y : {0, 139, 500, 639})
        for (int x : {0, 240, 479})
            EXPECT_EQ(shown[size_t(y) * 480 + x], 0u) << x << "," << y;
    int unlike = pixels_unlike_capture(shown, rig.demo.workdir, 45000, 480, 640);
    EXPECT_GE(unlike, 0);
    EXPECT_LE(unlike, 480 * 640 / 1000);
}

// With a 4 s tune the keys go on past its end to the table's last cut.
TEST(Preview, TheKeysReachPastAShortTunesEnd) {
    PreviewRig rig;
    rig.tune_seconds = 4;
    ASSERT_PREVIEW_UP(rig, {"--preview", "--mute"});
    rig.pause_at_start();
    rig.key(XK_Right);
    ASSERT_EQ(rig.wait_title(title_at(1000)), title_at(1000));
    for (int i = 0; i < 10; i++)
        rig.key(XK_Right);
    EXPECT_EQ(rig.wait_title(title_at(11000)), title_at(11000));
    long long last_cut = 0;
    for (int i = 0; i < timeline_length; i++)
        last_cut = std::max(last_cut, (long long)timeline[i].until);
    // Enough 10 s steps to pass it, and one more against it.
    for (long long ms = 11000; ms <= last_cut + 10000; ms += 10000)
        rig.key(XK_Up);
    EXPECT_EQ(rig.wait_title(title_at(last_cut)), title_at(last_cut));
}

// Without --preview the preview's keys do nothing: the title stays, and the picture keeps
// moving through a Space.
TEST(Preview, WithoutItTheKeysDoNothing) {
    PreviewRig rig;
    ASSERT_PREVIEW_UP(rig, {"--windowed", "--mute"});
    for (unsigned long k : {XK_space, XK_Right, XK_Up, XK_Home, XK_Prior, XK_period, XK_l})
        rig.key(k);
    pause_for(0.5);
    EXPECT_EQ(rig.title(), "PLOVIKA");
    EXPECT_TRUE(keeps_drawing(rig.d, rig.w, 2));
    EXPECT_TRUE(demo_group_alive(rig.demo));
}

} // namespace
