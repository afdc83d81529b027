// Stream format 2 (docs/format2.md): the smallest stream at a guaranteed
// error, every timestamp exact, in blocks that decode on their own.
//
// A bounded stream (method 3) carries every input time exactly and a curve
// within the bound E of every input value at its own time, compared exactly.
// A stream of RDP, VW or RDP-N carries the same kept points and reconstructed
// values as format 1 gives for that method, coded compactly. The curve is the
// linear interpolation of its points, clamped at the ends, as in format 1.
//
// Invalid input is refused with std::invalid_argument, as compress_series
// refuses it; a damaged stream with std::runtime_error "quorvel: corrupt
// stream (<cause>)". Every decoder reads only data[0, length) and checks each
// declared count against the bytes that remain before it allocates: a stream
// of L bytes holds at most 4096 * L points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorvel/quorvel.hpp"

namespace quorvel {

// Compresses a series into a format-2 stream. `method` and `n_out` as for
// compress_series; `epsilon` is RDP's tolerance, or the bound E of the
// bounded method. Fills `stats` on success only: n_input, n_kept (the curve's
// points), bytes_raw (16 per input point), bytes_compressed, ratio,
// max_error (for the bounded method the exact largest deviation of any input
// value from the curve, rounded upward; for the others as compress_series
// reports it) and quant_bits (format 1's code width for RDP, VW and RDP-N;
// for the bounded method the bits an index of the value lattice needs over
// the series' range, 64 for a bound of 0).
std::vector<std::uint8_t> compress_format2(std::span<const std::int64_t> timestamps,
                                           std::span<const double> values, int method,
                                           std::uint64_t n_out, double epsilon,
                                           CompressStats* stats,
                                           const InterruptHook& interrupt = {});

// The shape of a format-2 stream, from its header and block index.
struct Format2Shape {
  std::uint64_t n_kept = 0;     // points of the curve
  std::uint64_t n_input = 0;    // points that were compressed
  std::int64_t first_time = 0;  // of the stream's first point
  std::int64_t last_time = 0;   // of its last point
  std::size_t blocks = 0;
  bool every_time = false;  // carries every input time (bounded streams)
  std::uint8_t method = 0;

  friend bool operator==(const Format2Shape&, const Format2Shape&) = default;
};

// Checks the header and block index, and returns the shape. The blocks'
// entropy-coded contents are checked as they are decoded: each decoder below
// throws the same corrupt-stream error for a damaged block.
Format2Shape check_format2(const std::uint8_t* data, std::size_t length);

// The curve's points: n_kept times and values.
Series decode_format2_kept(const std::uint8_t* data, std::size_t length);

// Every input time with the curve's value there: n_input points. Only a
// stream that carries every time (bounded); others are refused with
// std::invalid_argument "quorvel: this stream keeps only the curve's points,
// not every input time".
Series decode_format2_input(const std::uint8_t* data, std::size_t length);

// The same, written into storage the caller sized from check_format2:
// n_kept, or n_input points.
void decode_format2_kept_into(const std::uint8_t* data, std::size_t length,
                              std::int64_t* timestamps, double* values);
void decode_format2_input_into(const std::uint8_t* data, std::size_t length,
                               std::int64_t* timestamps, double* values);

// The points with start <= time <= end: input points of a stream that carries
// every time, kept points otherwise. Decodes only the blocks that overlap the
// range.
Series decode_format2_range(const std::uint8_t* data, std::size_t length,
                            std::int64_t start, std::int64_t end);

// The curve's value at each query time (in any order), clamped to its first
// and last value outside its time range, as interpolate_at computes it.
std::vector<double> evaluate_format2(const std::uint8_t* data, std::size_t length,
                                     std::span<const std::int64_t> times);

}  // namespace quorvel
