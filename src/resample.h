// Decoded PCM made fit for the sound device: channels mixed to the device's count and the rate
// changed by libsoxr, for tunes the device cannot take as they are.
#pragma once

#include <cstddef>
#include <cstdint>

// Sets up for frames of in_channels at in_rate going out as out_channels at out_rate. Nothing
// is converted (resample_needed is false) when the two agree. False when libsoxr fails.
bool resample_start(int in_rate, int in_channels, int out_rate, int out_channels);
bool resample_needed();
// The device's bytes for `frames` frames, valid until the next call; *len may be 0 while the
// resampler fills up.
const char *resample(const int16_t *in, size_t frames, size_t *len);
// The frames the resampler still holds at the end of a link.
const char *resample_flush(size_t *len);
void resample_end();
