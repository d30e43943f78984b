// SPDX-License-Identifier: MIT
// The capture's pixel conversion: a frame as GL reads it (RGBA, bottom row first) turned into
// what the output takes, top row first: RGB for pictures, planar YUV 4:2:0 for the encoder.
#pragma once

// Frame `rgba` (width x height, bottom row first, as GL reads it) as top-row-first RGB.
void frame_to_rgb(const unsigned char *rgba, int width, int height, unsigned char *rgb);
// The same frame as planar YUV 4:2:0 (Y, then Cb, then Cr; even sides), BT.709 in video range;
// each chroma sample is that of the mean colour of its 2x2 pixels.
void frame_to_yuv420(const unsigned char *rgba, int width, int height, unsigned char *yuv);

// The same conversions one pixel at a time, without the vector instructions that the two above
// use where the processor has them; they give the same bytes.
void frame_to_rgb_scalar(const unsigned char *rgba, int width, int height, unsigned char *rgb);
void frame_to_yuv420_scalar(const unsigned char *rgba, int width, int height, unsigned char *yuv);
