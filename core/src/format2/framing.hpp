// Format 2's framing: the header, the time model's parameters and the block
// index (docs/format2.md, "Header" and "Block index"). Reading checks every
// field and every declared count against the bytes that remain before
// anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "format2/time_axis.hpp"

namespace quorvel::detail::f2 {

inline constexpr std::uint8_t kVersion = 2;
// The most points a block may hold, and the points a payload byte may stand
// for: a block of n points has a payload of at least ceil(n / 4096) bytes (the
// encoder pads with zero bytes, which the decoder reads as it reads the bytes
// past the end), so a stream of L bytes declares at most 4096 * L points.
inline constexpr std::size_t kMaxBlockPoints = std::size_t{1} << 16;
inline constexpr std::size_t kPointsPerByte = 4096;
inline constexpr std::size_t kMinIndexEntry = 4;

inline std::size_t min_payload(std::size_t n_points) {
  return (n_points + kPointsPerByte - 1) / kPointsPerByte;
}

// What the stream holds: the kept points of a simplifier (layout 0) or every
// input time with a value within the bound (layout 1, the bounded method).
enum class Layout : std::uint8_t { kept = 0, every_time = 1 };

struct BlockEntry {
  std::uint32_t n_points = 0;  // input points (layout 1) or kept points (layout 0)
  std::uint32_t n_knots = 0;   // points of the curve in this block
  std::size_t offset = 0;      // of the payload, from the start of the stream
  std::size_t size = 0;        // payload bytes
  std::int64_t first_time = 0;
  std::int64_t last_time = 0;
  std::size_t first_point = 0;  // index of the block's first point in the stream
  std::size_t first_knot = 0;   // index of its first curve point
};

struct Header {
  std::uint8_t method = 0;
  Layout layout = Layout::kept;
  std::uint64_t n_input = 0;
  // Layout 0: format 1's reconstruction rule.
  double value_min = 0.0;
  double value_range = 0.0;
  std::uint8_t quant_bits = 1;
  // Layout 1: the step of the value lattice (value of index m: m * step).
  double step = 0.0;
  TimeModel time;
  // The index's times are in units of 10^time_exponent ns, the largest power
  // of ten that divides every block's first and last time.
  std::uint8_t time_exponent = 0;
  std::vector<BlockEntry> blocks;
  std::uint64_t n_points = 0;  // sum over the blocks
  std::uint64_t n_knots = 0;
};

// Header and index bytes for `header` (its blocks' counts, sizes and times
// filled in; the time exponent is worked out here); the payloads follow them
// in block order. A layout-1 step must have the low 32 bits of its pattern
// clear (short_step).
std::vector<std::uint8_t> write_header(Header& header);

// The largest double of at most `step` whose pattern's low 32 bits are clear
// (20 significant bits): the step a layout-1 header can hold in four bytes.
double short_step(double step);
// Reads and checks the header and the index of a stream; throws
// std::runtime_error "quorvel: corrupt stream (<cause>)". Never reads outside
// data[0, length).
Header read_header(const std::uint8_t* data, std::size_t length);

[[noreturn]] void throw_corrupt(const char* cause);

}  // namespace quorvel::detail::f2
