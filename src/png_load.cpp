// SPDX-License-Identifier: MIT
// Pictures: owns the texture slot table, the decoding of PNG files into it through libpng, and
// the pictures decoded ahead of the first GL context, kept until the process ends.
#include "png_load.h"

#include "fd_io.h"
#include "message.h"
#include "util.h"

#include <GL/glu.h>
#include <png.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <ctime>
#include <sys/stat.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

TextureSlot textures[texture_slot_count];
std::atomic<int> pictures_failed{0};

static void reset_slot(int index) {
    textures[index].gl_name = 666;
    textures[index].pixels = nullptr;
    textures[index].width = 0;
    textures[index].height = 0;
}

// The one line a picture that cannot be loaded gets, with the cause; nothing else of the loader or
// of libpng reaches standard error.
static void report_failure(const char *path, const char *why) {
    pictures_failed++;
    say_line("Could not load picture %s: %s", path, why);
}

// Opened without waiting: a FIFO that nobody writes would hold the open (and so the whole
// start-up) for ever, and a device such as /dev/zero has no end, so only regular files are read.
// Its size goes to *size.
static FILE *open_picture(const char *path, long long *size) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        report_failure(path, strerror(errno));
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        report_failure(path, "not a regular file");
        return nullptr;
    }
    *size = st.st_size;
    int flags = fcntl(fd, F_GETFL);
    FILE *fp = nullptr;
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        fp = fdopen(fd, "rb");
    if (!fp) {
        report_failure(path, strerror(errno));
        close(fd);
    }
    return fp;
}

// Whether the file starts as every PNG file does; the eight bytes are then read.
static bool png_signature_read(FILE *fp) {
    png_byte signature[8];
    return fread(signature, 1, sizeof signature, fp) == sizeof signature &&
           png_sig_cmp(signature, 0, sizeof signature) == 0;
}

// The largest picture side taken when GL has not said what it takes: larger pictures are refused
// before any pixel is decoded, so that no header can make the loader ask for more memory than
// such a picture holds (256 MiB at most, for RGBA).
static const int largest_side = 8192;
struct CachedPicture;

// The module's own state, in one record. It lives until the process ends, so it holds no object
// with a destructor: the process may end while the picture thread is still stuck in a read.
struct PicturesState {
    // GL's own largest texture side, once a context has been asked; 0 until then.
    std::atomic<int> gl_largest_side{0};
    // The pictures decoded ahead (CachedPicture), written by the decoding thread alone until
    // `decoding_done` is set, and only read after that.
    CachedPicture *cache = nullptr;
    int cache_count = 0;
    bool decoding_started = false;
    std::atomic<bool> decoding_done{false};
    // Reloads: slot numbers of the cache go to the picture thread through this pipe.
    int reload_requests[2] = {-1, -1};
    bool serve_after_decoding = false;
    std::mutex reload_lock;
};
static PicturesState loader;

static int side_limit() {
    int gl = loader.gl_largest_side;
    return gl > 0 && gl < largest_side ? gl : largest_side;
}

// Asked once, in the first context: every context of the demo comes from the same driver.
static void learn_gl_limit() {
    if (loader.gl_largest_side)
        return;
    GLint size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    if (size > 0)
        loader.gl_largest_side = size;
}

static bool too_large(const char *path, png_uint_32 width, png_uint_32 height) {
    int limit = side_limit();
    if (width <= png_uint_32(limit) && height <= png_uint_32(limit))
        return false;
    char why[96];
    snprintf(why, sizeof why, "too large (%u×%u, more than %d on a side)", unsigned(width),
             unsigned(height), limit);
    report_failure(path, why);
    return true;
}

// Ancillary chunks that the decode has no use for, in libpng's five-byte form. They are skipped
// as they are read, never held in memory, whatever length they claim. gAMA stays, and so do sRGB
// and cHRM, which libpng weighs against it.
static const png_byte unused_chunks[] = "bKGD\0eXIf\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0"
                                        "pHYs\0sBIT\0sCAL\0sPLT\0tEXt\0tIME\0zTXt";
static const int unused_chunk_count = sizeof unused_chunks / 5;

// Whatever a file says, libpng keeps no more than this of any one chunk, and no more than a few
// chunks of the kinds it collects.
static const png_alloc_size_t chunk_memory_limit = 1 << 20;
static const png_uint_32 chunk_count_limit = 32;

static void limit_reading(png_structp png) {
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, unused_chunks, unused_chunk_count);
    png_set_chunk_malloc_max(png, chunk_memory_limit);
    png_set_chunk_cache_max(png, chunk_count_limit);
    // The side check is ours (too_large), so that a picture too large is named with its size;
    // libpng's own goes up to what the format itself allows.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Mutated files seldom keep their checksums right: the fuzzer only gets past the first chunk
    // to the decoding when they are not checked.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
}

// Deflate gives at most 1032 bytes for one (a match of 258 bytes in two bits): a file of n bytes
// holds no more than this many bytes of rows, whatever its header says.
static long long most_rows_bytes(long long file_size) {
    return file_size * 1032 + 1024;
}

// A header that claims more pixels than the file can hold is refused before the pixels are
// allocated: the picture, cut short or forged, would otherwise cost its full size here and again
// in every GL context, with nothing of it on the screen.
static bool too_small(const char *path, long long file_size, png_uint_32 width, png_uint_32 height,
                      size_t file_row_bytes) {
    if ((long long)height * ((long long)file_row_bytes + 1) <= most_rows_bytes(file_size))
        return false;
    char why[128];
    snprintf(why, sizeof why, "cut short (%lld bytes cannot hold %u×%u pixels)", file_size,
             unsigned(width), unsigned(height));
    report_failure(path, why);
    return true;
}

// Why libpng gave up, for the failure's line.
struct DecodeError {
    char message[96];
};

// libpng's own handlers would print their messages next to ours: errors only go back to the
// decode's return point with their message kept for the failure's line, and warnings (a damaged
// ancillary chunk, say) are dropped.
static void PNGCBAPI png_error_return(png_structp png, png_const_charp message) {
    DecodeError *error = (DecodeError *)png_get_error_ptr(png);
    if (error)
        snprintf(error->message, sizeof error->message, "%s", message ? message : "");
    png_longjmp(png, 1);
}

// A short read is all that libpng's file reader says of a file that ends too soon.
static void report_decode_error(const char *path, DecodeError &error) {
    if (strcmp(error.message, "Read Error") == 0) {
        report_failure(path, "cut short");
    } else if (strncasecmp(error.message, "out of memory", 13) == 0) {
        error.message[0] = 'o';
        report_failure(path, error.message);
    } else if (error.message[0]) {
        char why[128];
        snprintf(why, sizeof why, "damaged (%s)", error.message);
        report_failure(path, why);
    } else {
        report_failure(path, "damaged");
    }
}

static void PNGCBAPI png_warning_quiet(png_structp, png_const_charp) {}

// libpng's reader and its info, with our handlers; false (the line said, the file closed) when
// there is no memory for them.
static bool create_reader(FILE *fp, const char *path, DecodeError *error, png_structp *png,
                          png_infop *info) {
    *info = nullptr;
    *png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, error, png_error_return, png_warning_quiet);
    if (*png)
        *info = png_create_info_struct(*png);
    if (*info)
        return true;
    fclose(fp);
    if (*png)
        png_destroy_read_struct(png, info, nullptr);
    report_failure(path, "out of memory");
    return false;
}

// What the rows come out as: 8-bit samples, palettes and small depths expanded, the file's
// gamma undone.
static void set_up_transforms(png_structp png, png_infop info, int bit_depth, int color_type) {
    if (color_type == PNG_COLOR_TYPE_PALETTE || bit_depth < 8)
        png_set_expand(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS))
        png_set_expand(png);
    // The upload describes unsigned bytes, so 16-bit samples keep only their high byte.
    if (bit_depth == 16)
        png_set_strip_16(png);

    double file_gamma;
    if (!png_get_gAMA(png, info, &file_gamma))
        file_gamma = 1.0;
    png_set_gamma(png, 1.0, file_gamma);
    // libpng assembles interlaced pictures in png_read_image only when told before the update.
    png_set_interlace_handling(png);
}

static GLenum slot_format(int color_type) {
    switch (color_type) {
    case PNG_COLOR_TYPE_GRAY:
        return GL_LUMINANCE;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        return GL_LUMINANCE_ALPHA;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        return GL_RGBA;
    default:
        return GL_RGB;
    }
}

// The slot's format, its zeroed buffer and the row pointers into it. Runs under the decode's
// setjmp: the row pointers are stored through `rows` before anything can jump back, so that they
// are freed.
static void prepare_rows(png_structp png, png_infop info, TextureSlot *slot, png_uint_32 width,
                         png_uint_32 height, png_bytep *volatile *rows) {
    png_bytep *table = (png_bytep *)calloc(height, sizeof(png_bytep));
    *rows = table;
    if (!table)
        png_error(png, "out of memory for the row pointers");
    slot->format = slot_format(png_get_color_type(png, info));

    size_t rowbytes = png_get_rowbytes(png, info);
    slot->pixels = (unsigned char *)calloc(height, rowbytes);
    // Without a buffer the sizes stay 0, so that nothing asks GL for a picture it cannot have.
    if (!slot->pixels)
        png_error(png, "out of memory for the picture");
    slot->height = height;
    slot->width = width;
    for (png_uint_32 i = 0; i < height; i++)
        table[i] = slot->pixels + i * rowbytes;
}

// Decodes `path` into `slot` as 8-bit grey, grey+alpha, RGB or RGBA rows, top row first. On an
// error in the image data the slot keeps the rows decoded so far (the rest stays zero), so that
// a cut-off picture still shows what it has. A picture that cannot be loaded gets its one line on
// standard error here. Needs no GL: the decoding thread runs it too.
static int decode_picture(TextureSlot *slot, const char *path) {
    long long file_size = 0;
    FILE *fp = open_picture(path, &file_size);
    if (!fp)
        return 1;
    if (!png_signature_read(fp)) {
        fclose(fp);
        report_failure(path, "not a PNG file");
        return 1;
    }

    DecodeError error = {};
    png_structp png;
    png_infop info;
    if (!create_reader(fp, path, &error, &png, &info))
        return 1;

    // Volatile: they are set after the setjmp and must still be seen after the long jump back.
    png_bytep *volatile rows = nullptr;
    volatile bool reported = false;
    if (setjmp(png_jmpbuf(png))) {
        fclose(fp);
        png_destroy_read_struct(&png, &info, nullptr);
        free(rows);
        if (!reported)
            report_decode_error(path, error);
        return 1;
    }

    limit_reading(png);
    png_init_io(png, fp);
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    png_uint_32 width, height;
    int bit_depth, color_type;
    png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, nullptr, nullptr, nullptr);
    if (too_large(path, width, height) ||
        too_small(path, file_size, width, height, png_get_rowbytes(png, info))) {
        reported = true;
        png_error(png, "refused");
    }

    set_up_transforms(png, info, bit_depth, color_type);
    png_read_update_info(png, info);
    prepare_rows(png, info, slot, width, height, &rows);

    png_read_image(png, rows);
    png_read_end(png, info);

    png_destroy_read_struct(&png, &info, nullptr);
    free(rows);
    fclose(fp);
    return 0;
}

int loadPngTex(TextureSlot *slot, const char *path, int index) {
    reset_slot(index);
    return decode_picture(slot, path);
}

// Pictures decoded ahead, once for the whole run: every new context only uploads them. Like the
// record that holds the table, a row has no object with a destructor.
struct CachedPicture {
    char *path;
    TextureSlot decoded; // format 0 when the decode never came to the header
    bool size_reported;  // refused at upload, where GL takes less than the decode allowed
    int slot;            // the texture slot it was last loaded into, -1 before
    // A new decoding of the file, made by the picture thread for reload_picture and waiting
    // under reload_lock for upload_reloaded_pictures to take it.
    TextureSlot fresh;
    bool fresh_ready;
};

// The picture thread's second life, for as long as the process runs: each picture asked for is
// decoded anew beside the frames and left for the render thread to take. A picture that cannot
// be loaded has had its one line and is dropped, so the old one stays.
static void serve_reloads() {
    int i;
    while (read_fully(loader.reload_requests[0], &i, sizeof i) == sizeof i) {
        if (i < 0 || i >= loader.cache_count || !loader.cache[i].path)
            continue;
        TextureSlot fresh = {};
        if (decode_picture(&fresh, loader.cache[i].path) != 0) {
            free(fresh.pixels);
            continue;
        }
        std::lock_guard<std::mutex> hold(loader.reload_lock);
        if (loader.cache[i].fresh_ready)
            free(loader.cache[i].fresh.pixels);
        loader.cache[i].fresh = fresh;
        loader.cache[i].fresh_ready = true;
    }
}

static void decode_all() {
    for (int i = 0; i < loader.cache_count; i++) {
        // A path that could not be copied is decoded by load_tex itself, as if never cached.
        if (loader.cache[i].path)
            decode_picture(&loader.cache[i].decoded, loader.cache[i].path);
    }
    loader.decoding_done = true;
    if (loader.serve_after_decoding)
        serve_reloads();
}

void start_picture_decoding(const char *const *paths, int count) {
    if (loader.decoding_started || count <= 0)
        return;
    CachedPicture *table = (CachedPicture *)calloc(size_t(count), sizeof *table);
    if (!table)
        return;
    for (int i = 0; i < count; i++) {
        table[i].path = strdup(paths[i]);
        table[i].slot = -1;
    }
    loader.cache = table;
    loader.cache_count = count;
    loader.decoding_started = true;
    try {
        std::thread(decode_all).detach();
    } catch (const std::system_error &) {
        // Without a thread the pictures are decoded here, before the display is opened.
        say_line("Could not start a thread for the pictures: they are decoded first");
        decode_all();
    }
}

int wait_for_pictures(volatile sig_atomic_t *stop) {
    if (!loader.decoding_started)
        return 1;
    while (!loader.decoding_done) {
        if (stop && *stop)
            return 0;
        // Short enough that a termination request ends the wait at once, as far as anyone sees.
        struct timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return 1;
}

const TextureSlot *decoded_picture(int index) {
    if (!loader.decoding_done || index < 0 || index >= loader.cache_count ||
        !loader.cache[index].decoded.pixels)
        return nullptr;
    return &loader.cache[index].decoded;
}

static CachedPicture *cached_picture(const char *path) {
    if (!loader.decoding_done)
        return nullptr;
    for (int i = 0; i < loader.cache_count; i++) {
        if (loader.cache[i].path && strcmp(loader.cache[i].path, path) == 0)
            return &loader.cache[i];
    }
    return nullptr;
}

// What a decode would have left in the slot, taken from the cache; the buffer stays the cache's.
static void fill_from_cache(TextureSlot *slot, CachedPicture *cached) {
    const TextureSlot &d = cached->decoded;
    if (d.format)
        slot->format = d.format;
    int gl = loader.gl_largest_side;
    if (gl > 0 && (d.width > gl || d.height > gl)) {
        // Decoded before GL could say how large it takes textures, and larger than that.
        if (!cached->size_reported)
            too_large(cached->path, png_uint_32(d.width), png_uint_32(d.height));
        cached->size_reported = true;
        return;
    }
    slot->width = d.width;
    slot->height = d.height;
    slot->pixels = d.pixels;
}

static bool npot_accepted() {
    int major = 0;
    const char *version = (const char *)glGetString(GL_VERSION);
    if (version && sscanf(version, "%d", &major) == 1 && major >= 2)
        return true;
    return extension_listed((const char *)glGetString(GL_EXTENSIONS),
                            "GL_ARB_texture_non_power_of_two");
}

static int next_power_of_two(int n) {
    int p = 1;
    while (p < n)
        p *= 2;
    return p;
}

int format_channels(GLenum format) {
    switch (format) {
    case GL_LUMINANCE:
        return 1;
    case GL_LUMINANCE_ALPHA:
        return 2;
    case GL_RGB:
        return 3;
    default:
        return 4;
    }
}

// Pictures go up at their own size wherever GL takes any size; an implementation that takes
// only powers of two gets the picture stretched to the next ones instead of no image at all.
static void upload_picture(const TextureSlot *slot) {
    // Rows follow each other without padding whatever the context was left with (GL's initial
    // alignment is 4, which a 5-pixel RGB row does not fill).
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    int w = slot->width, h = slot->height;
    int pw = next_power_of_two(w), ph = next_power_of_two(h);
    if (!slot->pixels || (pw == w && ph == h) || npot_accepted()) {
        glTexImage2D(GL_TEXTURE_2D, 0, slot->format, w, h, 0, slot->format, GL_UNSIGNED_BYTE,
                     slot->pixels);
        return;
    }
    unsigned char *scaled =
        (unsigned char *)malloc((size_t)pw * ph * format_channels(slot->format));
    if (!scaled)
        return;
    // The scaled rows must come out as tightly packed as the unpack alignment of 1 expects.
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gluScaleImage(slot->format, w, h, GL_UNSIGNED_BYTE, slot->pixels, pw, ph, GL_UNSIGNED_BYTE,
                  scaled);
    glPopClientAttrib();
    glTexImage2D(GL_TEXTURE_2D, 0, slot->format, pw, ph, 0, slot->format, GL_UNSIGNED_BYTE, scaled);
    free(scaled);
}

// GL keeps its own copy of the picture. A picture decoded for this load alone goes as soon as
// the upload is done; a cached one stays with the cache for the next context.
static void release_pixels(TextureSlot *slot, const CachedPicture *cached) {
    if (!cached)
        free(slot->pixels);
    slot->pixels = nullptr;
}

// Always 0: a picture that cannot be read leaves its slot with a texture that has no image (or
// the rows decoded before a damaged part), and the demo goes on without it.
int load_tex(const char *path, int index) {
    // The demo's own table cannot name a slot past the end (picture_table.h); a caller of its own
    // gets the line, not a write past the table.
    if (index < 0 || index >= texture_slot_count) {
        report_failure(path, "no such texture slot");
        return 0;
    }
    TextureSlot *slot = &textures[index];
    learn_gl_limit();
    reset_slot(index);
    CachedPicture *cached = cached_picture(path);
    if (cached) {
        fill_from_cache(slot, cached);
        cached->slot = index;
    } else
        loadPngTex(slot, path, index);

    if (glIsTexture(slot->gl_name)) {
        release_pixels(slot, cached);
        return 0;
    }
    glGenTextures(1, &slot->gl_name);
    glBindTexture(GL_TEXTURE_2D, slot->gl_name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    upload_picture(slot);
    release_pixels(slot, cached);
    return 0;
}

void keep_picture_thread() {
    if (loader.reload_requests[0] >= 0 || pipe2(loader.reload_requests, O_CLOEXEC) != 0)
        return;
    if (!loader.decoding_started) {
        loader.serve_after_decoding = true;
        return;
    }
    // Asked for after the start-up decoding began: a thread of its own serves the reloads.
    try {
        std::thread(serve_reloads).detach();
    } catch (const std::system_error &) {
        say_line("Could not start a thread for the pictures: changed pictures are not reloaded");
        close(loader.reload_requests[0]);
        close(loader.reload_requests[1]);
        loader.reload_requests[0] = loader.reload_requests[1] = -1;
    }
}

void reload_picture(const char *path) {
    if (loader.reload_requests[1] < 0 || !loader.decoding_started)
        return;
    for (int i = 0; i < loader.cache_count; i++) {
        if (loader.cache[i].path && strcmp(loader.cache[i].path, path) == 0)
            write_fully(loader.reload_requests[1], &i, sizeof i);
    }
}

int upload_reloaded_pictures() {
    if (!loader.decoding_done)
        return 0;
    int uploaded = 0;
    for (int i = 0; i < loader.cache_count; i++) {
        CachedPicture &c = loader.cache[i];
        TextureSlot fresh;
        {
            std::lock_guard<std::mutex> hold(loader.reload_lock);
            if (!c.fresh_ready)
                continue;
            fresh = c.fresh;
            c.fresh_ready = false;
        }
        // The next context (a window switch) uploads the new picture too.
        free(c.decoded.pixels);
        c.decoded = fresh;
        c.size_reported = false;
        if (c.slot < 0 || !glIsTexture(textures[c.slot].gl_name))
            continue;
        TextureSlot *slot = &textures[c.slot];
        slot->format = fresh.format;
        slot->width = fresh.width;
        slot->height = fresh.height;
        slot->pixels = fresh.pixels;
        // The frames draw with whatever texture is bound, so the binding is put back.
        GLint bound = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
        glBindTexture(GL_TEXTURE_2D, slot->gl_name);
        upload_picture(slot);
        glBindTexture(GL_TEXTURE_2D, (GLuint)bound);
        slot->pixels = nullptr;
        uploaded++;
    }
    return uploaded;
}
