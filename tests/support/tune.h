// SPDX-License-Identifier: MIT
// Tunes for the tests, made on the spot: a generated WAV encoded by oggenc (vorbis-tools), and
// what vorbis-tools' own decoder makes of a tune, to hold the player's output against.
#pragma once

#include "proc.h"

#include <cmath>
#include <cstdint>
#include <string>

// A 16-bit PCM WAV at 44100 Hz: two tones per channel under some noise, so that the encoder
// fills many pages.
inline void write_wav(const std::string &path, int channels, int frames, double noise = 0.1) {
    std::string data;
    uint32_t lcg = 12345;
    for (int i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++) {
            lcg = lcg * 1664525u + 1013904223u;
            double n = ((lcg >> 8) / double(1 << 24) - 0.5) * 2 * noise;
            double t = i / 44100.0;
            double v =
                0.4 * sin(2 * M_PI * (330 + 110 * c) * t) + 0.2 * sin(2 * M_PI * 1234 * t) + n;
            int16_t s = (int16_t)lrint(v * 32000);
            data.push_back((char)(s & 0xff));
            data.push_back((char)((s >> 8) & 0xff));
        }
    }
    auto le32 = [](uint32_t v) {
        return std::string{(char)(v & 0xff), (char)((v >> 8) & 0xff), (char)((v >> 16) & 0xff),
                           (char)(v >> 24)};
    };
    auto le16 = [](uint16_t v) { return std::string{(char)(v & 0xff), (char)(v >> 8)}; };
    write_file(path, "RIFF" + le32(36 + (uint32_t)data.size()) + "WAVEfmt " + le32(16) + le16(1) +
                         le16((uint16_t)channels) + le32(44100) + le32(44100 * 2 * channels) +
                         le16((uint16_t)(2 * channels)) + le16(16) + "data" +
                         le32((uint32_t)data.size()) + data);
}

// dir/name.ogg holding `frames` frames; "" when oggenc failed.
inline std::string make_tune(const std::string &dir, const std::string &name, int channels,
                             int frames, double noise = 0.1) {
    std::string wav = dir + "/" + name + ".wav", ogg = dir + "/" + name + ".ogg";
    write_wav(wav, channels, frames, noise);
    // A wait status of 0 is an exit with status 0.
    if (run({"oggenc", "-Q", "-o", ogg, wav}).status != 0)
        return "";
    return ogg;
}

// oggdec's 16-bit signed little-endian PCM of the tune; `piped` feeds it through standard
// input, where the decoder cannot seek either.
inline std::string oggdec_raw(const std::string &ogg, bool piped = false) {
    std::string out = ogg + ".ref.raw";
    ProcSpec cmd;
    cmd.argv = {"oggdec", "-Q", "-R", "-o", out, piped ? "-" : ogg};
    if (piped)
        cmd.in_path = ogg;
    if (run(cmd).status != 0 && !piped)
        return "oggdec failed";
    return read_file(out);
}
