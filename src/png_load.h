// SPDX-License-Identifier: MIT
// Pictures: the table of texture slots and the decoding of PNG files into it.
//
// Promises: a picture that cannot be read costs one line on standard error that gives the cause
// ("Could not load picture P: not a PNG file", "...: cut short", "...: No such file or
// directory") and a slot whose texture has no image, never the demo; nothing but a regular file
// is opened, and no file can make the loader take more memory than its picture holds (sides above
// 8192 or GL's largest are refused, and so is a header that claims more pixels than the file's
// bytes can inflate to). Each picture is decoded once per process and uploaded into every new
// context with the same GL calls; the upload sets the unpack alignment it needs.
#pragma once

#include "picture_table.h"

#include <GL/gl.h>
#include <atomic>
#include <csignal>

struct TextureSlot {
    GLuint gl_name;
    GLenum format;
    int width;
    int height;
    unsigned char *pixels;
};

// One slot for each picture of the demo's table.
extern TextureSlot textures[texture_slot_count];
// How many times a picture could not be loaded in this process: the capture, which must not
// write blanks, ends on it.
extern std::atomic<int> pictures_failed;

// Uploads the picture at `path` into slot `index` as a new texture of the current context; always
// 0. A picture decoded by start_picture_decoding is only uploaded, anything else is decoded now.
int load_tex(const char *path, int index);
// Bytes per pixel of a slot's format: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
int format_channels(GLenum format);
// Decodes `path` into `slot` (the slot `index` of `textures`); 0 when the whole picture was
// decoded, 1 (after one line on standard error) when not.
int loadPngTex(TextureSlot *slot, const char *path, int index);

// Starts decoding the pictures at `paths` on a thread of their own, once per process, so that
// the decoding overlaps whatever comes next (opening the display, loading the GL driver). Each
// is decoded once, as loadPngTex does it, and kept for every later load_tex of the same path.
void start_picture_decoding(const char *const *paths, int count);
// Waits until that decoding is done: 1 then (and at once if none was started), or 0 soon after
// *stop becomes non-zero, so that a picture stuck in a read cannot hold the process.
int wait_for_pictures(volatile sig_atomic_t *stop);

// For the preview, which shows pictures as they change on disk: keeps the picture thread after
// the start-up decoding (call it before start_picture_decoding) to decode changed pictures.
void keep_picture_thread();
// Has the picture thread decode the picture at `path` (one of start_picture_decoding's) anew;
// does nothing without keep_picture_thread. A picture that cannot be loaded gets its one line and
// the old one stays.
void reload_picture(const char *path);
// Uploads every picture decoded anew since the last call into its slot's texture in the current
// context, and keeps it for the next context. Returns how many.
int upload_reloaded_pictures();
// The picture decoded ahead for slot `index` (the index-th of those paths), as the decode left
// it; null while the decoding runs, when none was started, or when that picture did not load.
const TextureSlot *decoded_picture(int index);
