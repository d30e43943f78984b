// SPDX-License-Identifier: MIT
// What loading a picture costs is bounded by the picture, not by what its file claims: each file
// is decoded in a child process of its own, whose peak resident memory and time are measured.
#include <gtest/gtest.h>

#include "egl_context.h"
#include "png_bytes.h"
#include "png_load.h"
#include "proc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const long long MiB = 1 << 20;

long long status_kib(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long long v = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f)) {
        if (!strncmp(line, field, n) && line[n] == ':')
            v = atoll(line + n + 1);
    }
    fclose(f);
    return v;
}

// What the child measures and sends back.
struct Measured {
    int result = -1;
    int width = 0, height = 0, channels = 0;
    long long peak_growth = -1; // bytes above the resident size before the decode
    double seconds = -1;
};

struct Outcome {
    Measured m;
    std::string err;
};

// Decodes `path` in a fresh child (with `upload`: loads each of `paths` into the slots 0, 1, ...
// as the demo does, into an offscreen GL context). The child's peak is reset (clear_refs) just
// before, so that only the loading counts; its standard error goes to a file that is returned
// whole. The sizes are those of the last slot.
Outcome decode_in_child(const std::vector<std::string> &paths, bool upload = false) {
    Outcome o;
    char err_name[] = "/tmp/picture_memory_err_XXXXXX";
    int err_fd = mkstemp(err_name);
    int pipe_fd[2];
    if (err_fd < 0 || pipe(pipe_fd) != 0)
        return o;
    fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fd[0]);
        dup2(err_fd, 2);
        Measured c;
        if (upload && !egl_open(16, 16))
            _exit(1);
        int fd = open("/proc/self/clear_refs", O_WRONLY);
        bool reset = fd >= 0 && write(fd, "5", 1) == 1;
        if (fd >= 0)
            close(fd);
        long long before = status_kib("VmRSS");
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < paths.size(); i++) {
            int slot = int(i % 6);
            c.result = upload ? load_tex(paths[i].c_str(), slot)
                              : loadPngTex(&textures[slot], paths[i].c_str(), slot);
        }
        c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long long peak = status_kib("VmHWM");
        c.peak_growth = reset && before >= 0 && peak >= 0 ? (peak - before) * 1024 : -1;
        const TextureSlot &last = textures[(paths.size() - 1) % 6];
        c.width = last.width;
        c.height = last.height;
        c.channels = format_channels(last.format);
        fflush(stderr);
        _exit(write(pipe_fd[1], &c, sizeof c) == ssize_t(sizeof c) ? 0 : 1);
    }
    close(pipe_fd[1]);
    Measured got;
    ssize_t n = read(pipe_fd[0], &got, sizeof got);
    close(pipe_fd[0]);
    o.m = got;
    int status = 0;
    waitpid(child, &status, 0);
    if (n != ssize_t(sizeof o.m) || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        o.m.result = -2;
    close(err_fd);
    o.err = read_file(err_name);
    unlink(err_name);
    return o;
}

// A 1x1 RGB picture with `chunk` between its header and its data; the data and the end are
// left off when the chunk claims more than the file holds.
std::string with_chunk(const std::string &chunk, bool complete) {
    std::string picture = png_file(1, 1, 2, std::string("\0\x80\x80\x80", 4));
    std::string head = picture.substr(0, 33), rest = picture.substr(33);
    return head + chunk + (complete ? rest : "");
}

// Rows of a w x h picture with `channels` bytes a pixel, each behind its filter byte (none):
// a pattern that neither compresses to nothing nor takes long to deflate.
std::string rows(int w, int h, int channels) {
    std::string out;
    out.reserve(size_t(h) * (size_t(w) * channels + 1));
    for (int y = 0; y < h; y++) {
        out += '\0';
        for (int x = 0; x < w * channels; x++)
            out += char((x * 7) ^ (y * 3));
    }
    return out;
}

TEST(PictureMemory, EachFileCostsAtMostItsPictureAndASecond) {
    ScratchDir dir("picture-memory");
    const long long huge = 0x7fffffff;
    std::string text = std::string("Comment\0", 8);
    struct Case {
        const char *name;
        std::string bytes;
        bool loads;
        std::string why; // after "Could not load picture PATH" when refused
    } cases[] = {
        // Chunks that claim 2 GiB in files of a few dozen bytes.
        {"text_claim", with_chunk(png_chunk("tEXt", text + "x", huge), false), false,
         ": cut short"},
        {"ztxt_claim", with_chunk(png_chunk("zTXt", text + '\0' + "x", huge), false), false,
         ": cut short"},
        {"itxt_claim", with_chunk(png_chunk("iTXt", text + "\0\0\0\0x", huge), false), false,
         ": cut short"},
        {"iccp_claim", with_chunk(png_chunk("iCCP", std::string("icc\0\0x", 6), huge), false),
         false, ": cut short"},
        {"exif_claim", with_chunk(png_chunk("eXIf", "MM\0*", huge), false), false, ": cut short"},
        {"private_claim", with_chunk(png_chunk("prVt", "x", huge), false), false, ": cut short"},
        // A real chunk of 100 MiB of text on a picture of one pixel.
        {"big_text", with_chunk(png_chunk("tEXt", text + std::string(100 * MiB, 'a')), true), true,
         ""},
        // Headers larger than any picture taken, in a tiny file and in a real one.
        {"huge_header", png_file(30000, 30000, 2, ""), false,
         ": too large (30000×30000, more than 8192 on a side)"},
        {"too_wide", png_file(8193, 16, 0, rows(8193, 16, 1)), false,
         ": too large (8193×16, more than 8192 on a side)"},
        {"too_tall", png_file(16, 8193, 0, rows(16, 8193, 1)), false,
         ": too large (16×8193, more than 8192 on a side)"},
        // A real large picture, which loads.
        {"large_rgba", png_file(4096, 4096, 6, rows(4096, 4096, 4)), true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.path + "/" + c.name + ".png";
        ASSERT_TRUE(write_file(file, c.bytes));
        Outcome out = decode_in_child({file});
        const Measured &o = out.m;
        ASSERT_NE(o.result, -2) << "the child did not report";
        EXPECT_EQ(o.result, c.loads ? 0 : 1);
        EXPECT_EQ(out.err, c.loads ? "" : "Could not load picture " + file + c.why + "\n");
        EXPECT_LT(o.seconds, 1.0 * time_scale());
        long long decoded = c.loads ? (long long)o.width * o.height * o.channels : 0;
        ASSERT_GE(o.peak_growth, 0) << "no peak measured";
        EXPECT_LE(o.peak_growth, decoded + 64 * MiB)
            << "peak " << o.peak_growth / MiB << " MiB for a picture of " << decoded / MiB
            << " MiB";
        if (c.loads) {
            EXPECT_GT(decoded, 0);
        }
        printf("%-14s %6.3f s, peak +%lld KiB\n", c.name, o.seconds, o.peak_growth / 1024);
        unlink(file.c_str());
    }
}

// A header that claims a large picture in a file far too small to hold it must not cost what
// that picture would: six such files once cost 1.7 GB between the decode and GL's copies. What a
// file cannot hold is refused before its pixels are allocated, with the reason.
TEST(PictureMemory, FilesTooSmallForTheirHeaderCostNothingOnceUploaded) {
    ScratchDir dir("picture-memory");
    struct Case {
        const char *name;
        std::string bytes;
        const char *why;
    } cases[] = {
        // 69 bytes: the header, a sliver of data, the end.
        {"rgba_8192", png_file(8192, 8192, 6, std::string("\0abc", 4)),
         "cut short (69 bytes cannot hold 8192×8192 pixels)"},
        {"rgb_8000x6000", png_file(8000, 6000, 2, std::string("\0abc", 4)),
         "cut short (69 bytes cannot hold 8000×6000 pixels)"},
        // One bit a pixel in the file, a byte each once decoded.
        {"grey1_8192",
         png_signature + png_ihdr(8192, 8192, 1, 0) + png_chunk("IDAT", "x") +
             png_chunk("IEND", ""),
         "cut short (58 bytes cannot hold 8192×8192 pixels)"},
    };
    std::vector<std::string> files;
    for (int i = 0; i < 6; i++) {
        const Case &c = cases[i % 3];
        files.push_back(dir.path + "/" + c.name + "_" + std::to_string(i) + ".png");
        ASSERT_TRUE(write_file(files.back(), c.bytes));
    }
    Outcome out = decode_in_child(files, true);
    ASSERT_NE(out.m.result, -2) << "the child did not report: " << out.err;
    std::string want;
    for (int i = 0; i < 6; i++)
        want += "Could not load picture " + files[i] + ": " + cases[i % 3].why + "\n";
    EXPECT_EQ(out.err, want);
    EXPECT_EQ(out.m.width, 0);
    ASSERT_GE(out.m.peak_growth, 0) << "no peak measured";
    EXPECT_LE(out.m.peak_growth, 32 * MiB) << "peak " << out.m.peak_growth / MiB << " MiB";
    printf("six small files: %.3f s, peak +%lld KiB\n", out.m.seconds, out.m.peak_growth / 1024);
}

} // namespace
