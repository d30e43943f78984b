// SPDX-License-Identifier: MIT
// The demo's pictures: the one list that the scene loads into the texture slots, that sizes the
// slot table (png_load.h), that the picture generator draws (tools/make_pictures.cpp) and that
// the build makes and installs (tools/CMakeLists.txt reads the paths out of this file).
//
// Promises: a new picture is one row here; a row whose slot is taken, negative or leaves a slot
// without a picture does not compile.
#pragma once

// A picture, relative to the data folder, and the texture slot it goes into.
struct PictureAsset {
    const char *path;
    int slot;
};

// Each path is written whole, in quotes on one line, so that the build can read it.
inline constexpr PictureAsset pictures[] = {
    {"pictures/lol.png", 0},    {"pictures/back.png", 1},   {"pictures/test.png", 2},
    {"pictures/scroll.png", 3}, {"pictures/lolsex.png", 4}, {"pictures/error.png", 5},
};
inline constexpr int picture_count = sizeof pictures / sizeof pictures[0];

// One slot a picture: the slots run from 0 without a gap.
inline constexpr int texture_slot_count = picture_count;

// Whether the rows fill the slots 0 .. texture_slot_count - 1, each once.
constexpr bool pictures_fill_the_slots() {
    for (int s = 0; s < texture_slot_count; s++) {
        int rows = 0;
        for (const PictureAsset &p : pictures)
            rows += p.slot == s;
        if (rows != 1)
            return false;
    }
    return true;
}
static_assert(pictures_fill_the_slots(),
              "each picture of the table needs a slot of its own, from 0 on without a gap");
