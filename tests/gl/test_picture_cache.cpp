// SPDX-License-Identifier: MIT
// Pictures decoded once ahead of the first context: every context then gets the very textures a
// decode of its own would give, without the files being read again and without their messages
// again; and waiting for the decoding gives way to a termination request.
#include <gtest/gtest.h>

#include "glcontext.h"
#include "loleffekter.h"
#include "png_bytes.h"
#include "png_load.h"
#include "proc.h"

#include <GL/gl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a slot's texture holds in the current context, with the slot's own fields.
struct Loaded {
    TextureSlot slot;
    GLint width = -1, height = -1, internal = -1, wrap_s = -1, wrap_t = -1, mag = -1, min = -1;
    std::vector<unsigned char> texels;
};

Loaded loaded(int index) {
    Loaded l;
    l.slot = textures[index];
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, GLint(l.slot.gl_name));
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &l.width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &l.height);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &l.internal);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, &l.wrap_s);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, &l.wrap_t);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &l.mag);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &l.min);
    if (l.width > 0 && l.height > 0) {
        l.texels.resize(size_t(l.width) * l.height * format_channels(l.slot.format));
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, l.slot.format, GL_UNSIGNED_BYTE, l.texels.data());
    }
    return l;
}

// The same outcome, texture name aside.
void expect_same(const Loaded &got, const Loaded &want) {
    EXPECT_EQ(got.slot.format, want.slot.format);
    EXPECT_EQ(got.slot.width, want.slot.width);
    EXPECT_EQ(got.slot.height, want.slot.height);
    EXPECT_EQ(got.slot.pixels, nullptr);
    EXPECT_NE(got.slot.gl_name, 666u);
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.internal, want.internal);
    EXPECT_EQ(got.wrap_s, GL_REPEAT);
    EXPECT_EQ(got.wrap_t, GL_REPEAT);
    EXPECT_EQ(got.mag, GL_NEAREST);
    EXPECT_EQ(got.min, GL_NEAREST);
    EXPECT_TRUE(got.texels == want.texels);
}

// An 8-bit picture of `channels` bytes a pixel whose bytes all differ from their neighbours.
std::string picture(int w, int h, int color_type, int channels) {
    std::string rows;
    for (int y = 0; y < h; y++) {
        rows += '\0';
        for (int x = 0; x < w * channels; x++)
            rows += char(x * 37 + y * 11 + 5);
    }
    return png_file(w, h, color_type, rows);
}

struct Entry {
    const char *name;
    std::string bytes;        // empty: no such file
    const char *message_tail; // what follows "Could not load picture PATH", or null for none
};

// The decoding starts once for the whole run, in the suite's set-up, before any test loads.
class PictureCache : public ::testing::Test {
  protected:
    static std::vector<Entry> &entries() {
        static std::vector<Entry> e;
        return e;
    }
    static std::string &dir() {
        static std::string d;
        return d;
    }
    static std::string &decode_stderr() {
        static std::string s;
        return s;
    }
    static std::string cached_path(size_t i) {
        return dir() + "/" + entries()[i].name + ".png";
    }
    // The same file under another name, which no decoding ahead has seen.
    static std::string fresh_path(size_t i) {
        return dir() + "/fresh_" + entries()[i].name + ".png";
    }
    static std::vector<const char *> cached_paths;
    static std::vector<std::string> cached_strings;

    static void SetUpTestSuite() {
        dir() = scratch_dir("picture-cache");
        std::string good = picture(5, 3, 2, 3);
        std::string cut = picture(64, 64, 6, 4);
        cut.resize(cut.size() - 40);
        entries() = {
            {"rgb_5x3", good, nullptr},
            {"grey_alpha", picture(7, 4, 4, 2), nullptr},
            {"missing", "", ": No such file or directory"},
            {"not_png", "This is text.\n", ": not a PNG file"},
            {"cut_off", cut, ": cut short"},
            {"rgba_wide", picture(300, 2, 6, 4), nullptr},
        };
        for (size_t i = 0; i < entries().size(); i++) {
            if (entries()[i].bytes.empty())
                continue;
            ASSERT_TRUE(write_file(cached_path(i), entries()[i].bytes));
            ASSERT_TRUE(write_file(fresh_path(i), entries()[i].bytes));
        }
        for (size_t i = 0; i < entries().size(); i++)
            cached_strings.push_back(cached_path(i));
        for (const std::string &p : cached_strings)
            cached_paths.push_back(p.c_str());
        volatile sig_atomic_t stop = 0;
        decode_stderr() = stderr_of([&] {
            start_picture_decoding(cached_paths.data(), int(cached_paths.size()));
            ASSERT_EQ(wait_for_pictures(&stop), 1);
        });
        // From here on only the cache can give these pictures.
        for (size_t i = 0; i < entries().size(); i++)
            unlink(cached_path(i).c_str());
    }
    static void TearDownTestSuite() {
        remove_scratch_dir(dir());
    }
};
std::vector<const char *> PictureCache::cached_paths;
std::vector<std::string> PictureCache::cached_strings;

TEST_F(PictureCache, EachFailedPictureIsReportedOnceWhenDecoded) {
    std::string want;
    for (size_t i = 0; i < entries().size(); i++) {
        if (entries()[i].message_tail)
            want += "Could not load picture " + cached_path(i) + entries()[i].message_tail + "\n";
    }
    EXPECT_EQ(decode_stderr(), want);
}

// In the tests' own context (checkerboard made first) and in two fresh ones, each at GL's
// initial state, every cached picture comes out as a decode of the same file does there, with
// nothing said: not even for the pictures that failed, which were reported when decoded.
TEST_F(PictureCache, EveryContextGetsWhatADecodeGivesWithoutReadingOrReporting) {
    make_texture();
    for (int context = 0; context < 3; context++) {
        SCOPED_TRACE("context " + std::to_string(context));
        GLXContext fresh = context ? make_fresh_context() : nullptr;
        if (context) {
            ASSERT_NE(fresh, nullptr);
        }
        for (size_t i = 0; i < entries().size(); i++) {
            SCOPED_TRACE(entries()[i].name);
            // Both slots start from the same earlier picture, whose format a failed load keeps.
            const int cached_slot = 1, fresh_slot = 2;
            textures[cached_slot].format = textures[fresh_slot].format = GL_LUMINANCE_ALPHA;

            std::string fresh_name = fresh_path(i);
            std::string fresh_err;
            fresh_err = stderr_of([&] { load_tex(fresh_name.c_str(), fresh_slot); });
            Loaded want = loaded(fresh_slot);
            EXPECT_EQ(fresh_err, entries()[i].message_tail
                                     ? "Could not load picture " + fresh_name +
                                           entries()[i].message_tail + "\n"
                                     : "");

            std::string err = stderr_of([&] { load_tex(cached_paths[i], cached_slot); });
            EXPECT_EQ(err, "");
            expect_same(loaded(cached_slot), want);
        }
        if (context)
            release_fresh_context(fresh);
    }
}

// A texture named 666 in the context reads as "already made" for a cached picture too, and the
// cache keeps the picture for the next load.
TEST_F(PictureCache, ExistingTextureNamed666LeavesTheCacheWhole) {
    GLXContext fresh = make_fresh_context();
    ASSERT_NE(fresh, nullptr);
    GLuint name = 666;
    glBindTexture(GL_TEXTURE_2D, name);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(load_tex(cached_paths[0], 3), 0);
    EXPECT_EQ(textures[3].gl_name, 666u);
    EXPECT_EQ(textures[3].pixels, nullptr);
    glDeleteTextures(1, &name);
    load_tex(cached_paths[0], 3);
    Loaded l = loaded(3);
    EXPECT_EQ(l.width, 5);
    EXPECT_EQ(l.height, 3);
    EXPECT_EQ(l.texels.size(), 45u);
    release_fresh_context(fresh);
}

// Run with tests/support/hold_open preloaded: the decoding sticks in the second picture's open
// until the test lets it go.
bool hold_open_preloaded() {
    const char *preload = getenv("LD_PRELOAD");
    return preload && strstr(preload, "hold_open");
}

volatile sig_atomic_t stop_requested;

void request_stop(int) {
    stop_requested = 1;
}

TEST(PictureDecodingHeld, WaitingGivesWayToATerminationRequestAndThenFinishes) {
    if (!hold_open_preloaded())
        GTEST_SKIP() << "needs hold_open preloaded";
    ScratchDir dir("picture-held");
    std::string a = dir.path + "/a.png", b = dir.path + "/b.png";
    ASSERT_TRUE(write_file(a, picture(3, 2, 2, 3)));
    ASSERT_TRUE(write_file(b, picture(4, 4, 0, 1)));
    ASSERT_EQ(mkfifo((b + ".hold").c_str(), 0600), 0);
    int hold = open((b + ".hold").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(hold, 0);

    EXPECT_EQ(wait_for_pictures(&stop_requested), 1) << "nothing started, nothing to wait for";

    struct sigaction sa = {};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &previous), 0);
    const char *paths[] = {a.c_str(), b.c_str()};
    start_picture_decoding(paths, 2);

    // A termination request 200 ms into the wait ends it soon after: timed from the request
    // itself, which a loaded machine may send late.
    std::atomic<std::chrono::steady_clock::time_point> sent{};
    std::thread requester([&sent] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        sent = std::chrono::steady_clock::now();
        kill(getpid(), SIGUSR1);
    });
    int done = wait_for_pictures(&stop_requested);
    auto ended = std::chrono::steady_clock::now();
    requester.join();
    EXPECT_EQ(done, 0);
    double after = std::chrono::duration<double>(ended - sent.load()).count();
    EXPECT_GE(after, 0) << "the wait ended before the request";
    EXPECT_LT(after, 0.1 * time_scale());
    printf("wait ended %.1f ms after the request\n", after * 1000);

    // Let go, the decoding finishes and the held picture is there.
    ASSERT_EQ(write(hold, "x", 1), 1);
    close(hold);
    volatile sig_atomic_t never = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_for_pictures(&never), 1);
    EXPECT_LT(seconds_since(start), 1.0 * time_scale());
    load_tex(b.c_str(), 0);
    EXPECT_EQ(textures[0].format, GLenum(GL_LUMINANCE));
    EXPECT_EQ(textures[0].width, 4);
    sigaction(SIGUSR1, &previous, nullptr);
}

} // namespace
