// How dispatch chooses among the decoder's paths: once per process, at the
// first decode, it times every path this processor supports on two small
// streams built in here and takes the fastest. The order of the table is not
// the order of speed on every processor (on AMD's Zen 5 the AVX2 path beats
// the AVX-512 one), and every path gives the same bits, so the choice changes
// how long a decode takes, never what it gives.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format1/decode/decode_paths.hpp"

namespace quorvel::detail {

// The path chosen is the first in the table's order whose time is within this
// fraction of the fastest one's, so that the table's order settles near ties,
// the same way from one process to the next.
inline constexpr double kNearTie = 0.05;

// The streams the paths are timed on, each of 2048 points, shaped like the
// two the decoder benchmark measures (random walks in nanoseconds): one like
// RDP keeping about 1% of the points (timestamp steps of 5 and 6 bytes, code
// steps of 1 and 2), one like a stream that keeps every point (timestamp
// steps of 5 bytes, code steps mostly of 2). The same bytes on every run.
std::vector<std::vector<std::uint8_t>> timing_streams();

struct PathTime {
  const DecodePath* path;
  // The time to decode every timing stream once (the sum, over the streams,
  // of the fastest of its rounds); negative for a path that was not timed:
  // one this processor lacks, one that decodes a timing stream otherwise than
  // the table's last path, or every path when only one could run.
  double seconds;
};

struct DecodeChoice {
  const DecodePath* path = nullptr;  // the path chosen
  std::vector<PathTime> times;       // one per row of the table, in its order
};

// Chooses among the rows of `paths`, whose last row runs anywhere and is the
// reference: of the supported rows that decode every timing stream to the
// reference's bits, the first in the table's order whose time is within
// kNearTie of the fastest. Takes one to two milliseconds. Never throws: should
// anything fail, the first supported row is chosen, and `times` is empty.
DecodeChoice choose_decode_path(std::span<const DecodePath* const> paths);

// choose_decode_path(decode_paths()), made once per process by the first
// call, from whichever thread; calls made meanwhile from other threads wait
// for it, and later calls cost a load.
const DecodeChoice& decode_choice();

}  // namespace quorvel::detail
