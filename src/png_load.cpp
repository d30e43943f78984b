// Pictures: the texture slot table and PNG decoding through libpng. (in progress)
#include "png_load.h"

TextureSlot textures[6];

int loadPngTex(TextureSlot *, const char *, int) {
    return 1;
}

int load_tex(const char *, int) {
    return 0;
}
