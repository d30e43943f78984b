// What loading a picture costs is bounded by the picture, not by what its file claims: each file
// is decoded in a child process of its own, whose peak resident memory and time are measured.
#include <gtest/gtest.h>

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

// Decodes `path` in a fresh child. The child's peak is reset (clear_refs) just before, so that
// only the decode counts; its standard error goes to a file that is returned whole.
Outcome decode_in_child(const std::string &path) {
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
        int fd = open("/proc/self/clear_refs", O_WRONLY);
        bool reset = fd >= 0 && write(fd, "5", 1) == 1;
        if (fd >= 0)
            close(fd);
        long long before = status_kib("VmRSS");
        auto start = std::chrono::steady_clock::now();
        c.result = loadPngTex(&textures[0], path.c_str(), 0);
        c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long long peak = status_kib("VmHWM");
        c.peak_growth = reset && before >= 0 && peak >= 0 ? (peak - before) * 1024 : -1;
        c.width = textures[0].width;
        c.height = textures[0].height;
        c.channels = format_channels(textures[0].format);
        fflush(stderr);
        _exit(write(pipe_fd[1], &c, sizeof c) == ssize_t(sizeof c) ? 0 : 1);
    }
    close(pipe_fd[1]);
    ssize_t n = read(pipe_fd[0], &o.m, sizeof o.m);
    close(pipe_fd[0]);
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
        {"text_claim", with_chunk(png_chunk("tEXt", text + "x", huge), false), false, ""},
        {"ztxt_claim", with_chunk(png_chunk("zTXt", text + '\0' + "x", huge), false), false, ""},
        {"itxt_claim", with_chunk(png_chunk("iTXt", text + "\0\0\0\0x", huge), false), false, ""},
        {"iccp_claim", with_chunk(png_chunk("iCCP", std::string("icc\0\0x", 6), huge), false),
         false, ""},
        {"exif_claim", with_chunk(png_chunk("eXIf", "MM\0*", huge), false), false, ""},
        {"private_claim", with_chunk(png_chunk("prVt", "x", huge), false), false, ""},
        // A real chunk of 100 MiB of text on a picture of one pixel.
        {"big_text", with_chunk(png_chunk("tEXt", text + std::string(100 * MiB, 'a')), true), true,
         ""},
        // Headers larger than any picture taken, in a tiny file and in a real one.
        {"huge_header", png_file(30000, 30000, 2, ""), false,
         ": 30000x30000 pixels, more than 8192 on a side"},
        {"too_wide", png_file(8193, 16, 0, rows(8193, 16, 1)), false,
         ": 8193x16 pixels, more than 8192 on a side"},
        {"too_tall", png_file(16, 8193, 0, rows(16, 8193, 1)), false,
         ": 16x8193 pixels, more than 8192 on a side"},
        // A real large picture, which loads.
        {"large_rgba", png_file(4096, 4096, 6, rows(4096, 4096, 4)), true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.path + "/" + c.name + ".png";
        ASSERT_TRUE(write_file(file, c.bytes));
        Outcome out = decode_in_child(file);
        const Measured &o = out.m;
        ASSERT_NE(o.result, -2) << "the child did not report";
        EXPECT_EQ(o.result, c.loads ? 0 : 1);
        EXPECT_EQ(out.err, c.loads ? "" : "Could not load picture " + file + c.why + "\n");
        EXPECT_LT(o.seconds, 1.0);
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

} // namespace
