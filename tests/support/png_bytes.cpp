// SPDX-License-Identifier: MIT
#include "png_bytes.h"

#include <zlib.h>

// Puts PNG data together in memory as strings, with zlib giving the checksum and the deflated
// stream. png_file joins the signature to header, data and end chunks, each framed by png_chunk.
const std::string png_signature("\x89PNG\r\n\x1a\n", 8);

std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A negative `declared` means the real size, so 0 can be declared too. The CRC covers the real
// data either way and stays valid under a false length.
std::string png_chunk(const char *type, const std::string &data, long long declared) {
    std::string body = std::string(type, 4) + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
    return be32(uint32_t(declared >= 0 ? declared : (long long)data.size())) + body +
           be32(uint32_t(crc));
}

std::string png_ihdr(uint32_t width, uint32_t height, int bit_depth, int color_type) {
    return png_chunk("IHDR", be32(width) + be32(height) + char(bit_depth) + char(color_type) +
                                 std::string(3, '\0'));
}

std::string png_file(uint32_t width, uint32_t height, int color_type, const std::string &rows,
                     int level) {
    // Room for the worst case; compress2 then sets size to the bytes used.
    uLongf size = compressBound(uLong(rows.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef *>(&packed[0]), &size,
              reinterpret_cast<const Bytef *>(rows.data()), uLong(rows.size()), level);
    packed.resize(size);
    return png_signature + png_ihdr(width, height, 8, color_type) + png_chunk("IDAT", packed) +
           png_chunk("IEND", "");
}
