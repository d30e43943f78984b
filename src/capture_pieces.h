// SPDX-License-Identifier: MIT
// A capture's span cut into pieces drawn and encoded side by side, each in a process of its own
// with its own renderer and encoder, and the encoder's arguments for a piece and for the join.
#pragma once

#include <string>
#include <vector>

// Frames [first, end) of the span, drawn on `cores` of the cores (its share of the threads).
struct Piece {
    long first, end;
    int cores;
};

// The span [first, end) cut on multiples of `gop` frames from its first (the encoder's closed
// GOPs; 1 for a folder of frames), for `cores` cores at width x height, into pieces for
// *pipelines drawn side by side, up to `per_pipeline` pieces each, taken in turn. One piece when
// the cores are few or the span too short for the pieces' own start-up to pay off.
// PLOVIKA_CAPTURE_PIECES in the environment sets the pipelines (1 keeps one), within the GOPs.
std::vector<Piece> plan_pieces(long first, long end, int gop, int cores, int width, int height,
                               int per_pipeline, int *pipelines);

// Forks a process for each of the first `pipelines` pieces, before any GL context or thread
// exists in this one (wait_pieces forks the others, each as one ends: no thread may start here
// before the last has been started, unless pieces == pipelines). Each runs `body(index)` in a
// process group of its own, dies with this process, and exits with what body returns (0 whole,
// 1 failed after one line, 128 + the signal when stopped). False after one line when a
// process could not be made (those made are ended).
bool start_pieces(const std::vector<Piece> &pieces, int pipelines, int (*body)(int index));
// In a piece's process: frames of its own drawn so far.
void piece_drew(long drawn, long total);
// Waits for every piece, starting the others as pipelines come free, and shows their frames
// drawn together through `progress`. When `stopping` says so, or a piece fails, every piece is
// killed (their encoders with them), what they made being of no use then. True when every
// piece ended whole.
bool wait_pieces(bool (*stopping)(), void (*progress)(long drawn, long total));

// The encoder's arguments for one pipeline (encoder_arguments) turned into those of a piece: its
// video alone, every setting kept, into `part` as NUT (exact frame times, any codec).
std::vector<std::string> piece_arguments(std::vector<std::string> single, const std::string &part);
// ... and into those of the join: the pieces listed in `list` (a concat list) copied as they are,
// the soundtrack from descriptor 4 encoded once as a single pipeline does. `timescale` (0: none)
// is the MP4 track's, as a single pipeline's raw frames at its rate would have had.
std::vector<std::string> join_arguments(std::vector<std::string> single, const std::string &list,
                                        int timescale);
// The concat list of `files` (names in the list's folder), each `frames` long at `fps`.
std::string concat_list(const std::vector<std::string> &files, const std::vector<long> &frames,
                        int fps);
