// SPDX-License-Identifier: MIT
// Decoded PCM made fit for the sound device: channels mixed to the device's count and the rate
// changed by libsoxr, for tunes the device cannot take as they are.
#pragma once

#include <cstddef>
#include <cstdint>

// Sets up for frames of in_channels at in_rate going out as out_channels at out_rate. Nothing
// is converted (resample_needed is false) when the two agree, unless `variable`: then libsoxr
// runs in any case, at a rate that resample_speed can change while it plays. False when libsoxr
// fails.
bool resample_start(int in_rate, int in_channels, int out_rate, int out_channels,
                    bool variable = false);
bool resample_needed();
// With `variable`: the tune plays `speed` times as fast (0.99 to 1.01), the change spread over
// a few milliseconds so that it cannot click.
void resample_speed(double speed);
// Output frames the resampler holds back, for dating what comes out.
double resample_delay();
// Forgets what it holds, for a jump in the input.
void resample_clear();
// The device's bytes for `frames` frames, valid until the next call; *len may be 0 while the
// resampler fills up.
const char *resample(const int16_t *in, size_t frames, size_t *len);
// The frames the resampler still holds at the end of a link.
const char *resample_flush(size_t *len);
void resample_end();
