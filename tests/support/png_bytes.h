// SPDX-License-Identifier: MIT
// PNG files put together chunk by chunk, for the tests that need files libpng would not write:
// damaged, lying about their sizes, or carrying odd chunks.
#pragma once

#include <cstdint>
#include <string>

extern const std::string png_signature;

std::string be32(uint32_t v);
// One chunk as the file holds it: length, type, data and the CRC over type and data. With
// `declared` the length field says that instead of the data's own length.
std::string png_chunk(const char *type, const std::string &data, long long declared = -1);
// The header chunk; colour type 2 is RGB.
std::string png_ihdr(uint32_t width, uint32_t height, int bit_depth = 8, int color_type = 2);
// A whole 8-bit picture, unfiltered rows deflated at `level`: header, one data chunk, end.
std::string png_file(uint32_t width, uint32_t height, int color_type, const std::string &rows,
                     int level = 1);
