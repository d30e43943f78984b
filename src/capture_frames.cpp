// SPDX-License-Identifier: MIT
// The capture's frame pipeline: owns the virtual clock of a captured run, the read-back into
// pixel-buffer objects, the pool of frames in flight and the threads that convert and hand them on.
// The buffer-object calls need their prototypes from the first GL header on.
#define GL_GLEXT_PROTOTYPES 1
#include "capture_frames.h"

#include "capture_convert.h"
#include "capture_memory.h"
#include "main.h"
#include "message.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

// ---- Frames in flight: a fixed pool, each with the buffer GL reads it into and the buffer it
// is converted into. The pool's size bounds how far drawing runs ahead of the output.

struct Frame {
    GLuint buffer = 0; // its pixel-buffer object
    const unsigned char *raw =
        nullptr;                     // where its pixels are once read: the mapped buffer, or copy
    std::vector<unsigned char> copy; // where the buffer cannot stay mapped
    GLsync fence = nullptr;
    std::vector<unsigned char> out;
    long index = 0;
};

// The module's own state, in one record: one capture's plan, its frames and where each is.
struct FramesState {
    FramePlan plan;
    size_t raw_bytes, out_bytes;
    std::vector<Frame> pool;
    // `lock` guards the lists and flags below it; `changed` tells when one of them moves.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Frame *> free_frames;
    std::deque<Frame *> drawn;
    std::map<long, Frame *> converted;
    bool no_more;
    bool failed;
    // Frames handed to the sink: all before `delivered`, and those in delivered_after beyond it.
    long delivered;
    std::set<long> delivered_after;
    bool persistent; // the buffers stay mapped for the whole run

    // The read-back, on the drawing thread alone: the frame's time on the virtual clock, its
    // number, and the frame whose read is under way.
    long long virtual_ms;
    long current_frame;
    Frame *reading;
};
static FramesState frames;

// Waits are cut into short slices so that a stop request (a signal handler cannot notify a
// condition) is seen soon.
static const auto wait_slice = std::chrono::milliseconds(50);

static bool stopping() {
    return frames.failed || frames.plan.stopping();
}

static Frame *take_free() {
    std::unique_lock<std::mutex> hold(frames.lock);
    while (frames.free_frames.empty()) {
        if (stopping())
            return nullptr;
        frames.changed.wait_for(hold, wait_slice);
    }
    Frame *f = frames.free_frames.back();
    frames.free_frames.pop_back();
    return f;
}

static void give_back(Frame *f) {
    std::lock_guard<std::mutex> hold(frames.lock);
    frames.free_frames.push_back(f);
    frames.changed.notify_all();
}

static void mark_delivered(long index) {
    std::lock_guard<std::mutex> hold(frames.lock);
    frames.delivered_after.insert(index);
    while (!frames.delivered_after.empty() && *frames.delivered_after.begin() == frames.delivered) {
        frames.delivered_after.erase(frames.delivered_after.begin());
        frames.delivered++;
    }
}

// Every thread stops at its next look: the sink or the drawing failed.
static void fail_pipeline() {
    std::lock_guard<std::mutex> hold(frames.lock);
    frames.failed = true;
    frames.changed.notify_all();
}

static void deliver(Frame *f) {
    long index = f->index;
    bool ok = frames.plan.sink(index, f->out.data(), frames.out_bytes);
    give_back(f);
    if (ok)
        mark_delivered(index);
    else
        fail_pipeline();
}

static void converter() {
    capture_thread_doing(frames.plan.yuv ? "converting frames for the encoder"
                                         : "writing PNG frames");
    // llvmpipe's threads meet at every frame's end, so a worker that holds a core one of them
    // wakes for stalls the whole frame; nice applies to the calling thread alone on Linux.
    if (frames.plan.workers_yield)
        setpriority(PRIO_PROCESS, (id_t)gettid(), 10);
    for (;;) {
        Frame *f;
        {
            std::unique_lock<std::mutex> hold(frames.lock);
            while (frames.drawn.empty() && !frames.no_more && !stopping())
                frames.changed.wait_for(hold, wait_slice);
            if (stopping() || frames.drawn.empty())
                return;
            f = frames.drawn.front();
            frames.drawn.pop_front();
        }
        if (frames.plan.yuv)
            frame_to_yuv420(f->raw, frames.plan.width, frames.plan.height, f->out.data());
        else
            frame_to_rgb(f->raw, frames.plan.width, frames.plan.height, f->out.data());
        if (!frames.plan.in_order) {
            deliver(f);
            continue;
        }
        std::lock_guard<std::mutex> hold(frames.lock);
        frames.converted[f->index] = f;
        frames.changed.notify_all();
    }
}

// The one thread that gives the sink the frames in their order.
static void in_order_writer(long count) {
    capture_thread_doing("handing the frames to the encoder");
    for (long next = 0; next < count; next++) {
        Frame *f;
        {
            std::unique_lock<std::mutex> hold(frames.lock);
            while (!frames.converted.count(next) && !stopping())
                frames.changed.wait_for(hold, wait_slice);
            if (stopping())
                return;
            f = frames.converted[next];
            frames.converted.erase(next);
        }
        deliver(f);
    }
}

static bool has_extension(const char *name) {
    GLint n = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &n);
    for (GLint i = 0; i < n; i++)
        if (strcmp((const char *)glGetStringi(GL_EXTENSIONS, (GLuint)i), name) == 0)
            return true;
    return false;
}

// Where the driver allows, each frame's buffer stays mapped for the whole run, so that the
// converters read the pixels where GL put them, with no copy on the drawing thread. False when
// GL could not give the buffers (std::bad_alloc when the copies could not be had).
static bool make_pool(size_t count) {
    frames.pool = std::vector<Frame>(count);
    frames.persistent = has_extension("GL_ARB_buffer_storage");
    for (Frame &f : frames.pool) {
        glGenBuffers(1, &f.buffer);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, f.buffer);
        if (frames.persistent) {
            GLbitfield flags = GL_MAP_READ_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
            glBufferStorage(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)frames.raw_bytes, nullptr, flags);
            f.raw = (const unsigned char *)glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0,
                                                            (GLsizeiptr)frames.raw_bytes, flags);
            if (!f.raw)
                return false;
        } else {
            glBufferData(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)frames.raw_bytes, nullptr,
                         GL_STREAM_READ);
            f.copy.resize(frames.raw_bytes);
            f.raw = f.copy.data();
        }
        f.out.resize(frames.out_bytes);
        frames.free_frames.push_back(&f);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    return glGetError() != GL_OUT_OF_MEMORY;
}

static void free_pool() {
    for (Frame &f : frames.pool) {
        if (!f.buffer)
            continue;
        glBindBuffer(GL_PIXEL_PACK_BUFFER, f.buffer);
        if (frames.persistent && f.raw)
            glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        if (f.fence)
            glDeleteSync(f.fence);
        glDeleteBuffers(1, &f.buffer);
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    frames.pool.clear();
    frames.free_frames.clear();
    frames.drawn.clear();
    frames.converted.clear();
}

// ---- Read-back: frame k is read into its buffer as it is presented and handed on one frame
// later, so that its read can complete while frame k+1 is drawn.

static long long virtual_clock() {
    return frames.virtual_ms;
}

static void hand_on(Frame *f) {
    glBindBuffer(GL_PIXEL_PACK_BUFFER, f->buffer);
    if (frames.persistent) {
        glClientWaitSync(f->fence, GL_SYNC_FLUSH_COMMANDS_BIT, GLuint64(10) * 1000 * 1000 * 1000);
        glDeleteSync(f->fence);
        f->fence = nullptr;
    } else {
        glGetBufferSubData(GL_PIXEL_PACK_BUFFER, 0, (GLsizeiptr)frames.raw_bytes, f->copy.data());
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    std::lock_guard<std::mutex> hold(frames.lock);
    frames.drawn.push_back(f);
    frames.changed.notify_all();
}

// The frame seam's present: what a buffer swap is to the window.
static void read_back_frame() {
    if (frames.current_frame < frames.plan.first_frame) {
        glFlush();
        return;
    }
    Frame *f = take_free();
    if (!f)
        return;
    f->index = frames.current_frame - frames.plan.first_frame;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, f->buffer);
    glReadPixels(0, 0, frames.plan.width, frames.plan.height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (frames.persistent)
        f->fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (frames.reading)
        hand_on(frames.reading);
    frames.reading = f;
}

// The frames in flight and the threads that take them; false after one line when memory or the
// system's threads ran out, with the threads that did start in `threads`.
static bool start_pipeline(long count, std::vector<std::thread> *threads) {
    // Each worker holds one frame, the ordered writer one, drawing one and one more is read.
    size_t in_flight = size_t(frames.plan.workers) + (frames.plan.in_order ? 4 : 3);
    char what[96];
    snprintf(what, sizeof what, "making %zu buffers for %dx%d frames", in_flight, frames.plan.width,
             frames.plan.height);
    try {
        if (!make_pool(in_flight)) {
            say_out_of_memory(what);
            return false;
        }
    } catch (const std::bad_alloc &) {
        say_out_of_memory(what);
        return false;
    }
    try {
        threads->reserve(size_t(frames.plan.workers) + 1);
        for (int i = 0; i < frames.plan.workers; i++)
            threads->emplace_back(converter);
        if (frames.plan.in_order)
            threads->emplace_back(in_order_writer, count);
    } catch (const std::bad_alloc &) {
        say_out_of_memory("starting the capture's threads");
        return false;
    } catch (const std::system_error &e) {
        // A thread that cannot have its stack fails as one over the limit of threads.
        if (memory_short(16))
            say_out_of_memory("starting the capture's threads");
        else
            say_plovika("cannot start the capture's threads: %s", e.what());
        return false;
    }
    return true;
}

// Draws the span's frames on the virtual clock, each read back as it is presented; stops early
// when the pipeline fails or a stop is asked for.
static void draw_span(const FramePlan &p, long count) {
    FrameDriver driver = frame_driver();
    driver.clock = virtual_clock;
    driver.present = read_back_frame;
    driver.start = 0;
    use_frame_driver(driver);
    // Only the span is drawn: the scene is put where the frames before it would have left it.
    capture_doing("setting the scene up for the span's first frame");
    prepare_scene_at((double)((long long)p.first_frame * 1000 / p.fps));
    capture_doing("drawing the frames");
    for (long k = p.first_frame; k < p.end_frame && !stopping(); k++) {
        frames.current_frame = k;
        frames.virtual_ms = (long long)k * 1000 / p.fps;
        drawGLScene();
        // The driver says so when it could not allocate; the frame is then not what was drawn.
        if (glGetError() == GL_OUT_OF_MEMORY) {
            char what[64];
            snprintf(what, sizeof what, "drawing frame %ld", k - p.first_frame);
            say_out_of_memory(what);
            fail_pipeline();
            break;
        }
        if (p.progress)
            p.progress(k + 1 - p.first_frame, count);
    }
}

long render_frames(const FramePlan &p) {
    frames.plan = p;
    frames.raw_bytes = size_t(p.width) * p.height * 4;
    frames.out_bytes = p.yuv ? size_t(p.width) * p.height * 3 / 2 : size_t(p.width) * p.height * 3;
    frames.no_more = frames.failed = false;
    frames.delivered = 0;
    frames.delivered_after.clear();
    frames.reading = nullptr;
    long count = p.end_frame - p.first_frame;
    capture_doing("setting up the frames in flight");
    std::vector<std::thread> threads;
    if (!start_pipeline(count, &threads)) {
        fail_pipeline();
        for (std::thread &t : threads)
            t.join();
        free_pool();
        return 0;
    }

    draw_span(p, count);
    capture_doing("finishing the capture");
    if (frames.reading && !stopping())
        hand_on(frames.reading);
    frames.reading = nullptr;
    {
        std::lock_guard<std::mutex> hold(frames.lock);
        frames.no_more = true;
        frames.changed.notify_all();
    }
    for (std::thread &t : threads)
        t.join();
    free_pool();
    return frames.delivered;
}
