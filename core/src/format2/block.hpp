// One block's payload of format 2, as a whole: its times, then its values
// (docs/format2.md, "Block payload"). Shared by the encoder, which decodes
// every block it writes to check it, and the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "format2/framing.hpp"
#include "format2/range_coder.hpp"
#include "format2/time_axis.hpp"
#include "format2/values.hpp"

namespace quorvel::detail::f2 {

// Decodes a bounded stream's block from payload[0, size): its n_points times
// (entry.first_time is its first), the curve's value at each, and the indices
// within the block of its n_knots curve points. False for damaged data.
// `mode`, when given, receives the block's value mode (for tests).
bool decode_bounded_block(const std::uint8_t* payload, std::size_t size,
                          const TimeModel& time, double step, const BlockEntry& entry,
                          std::int64_t* times, double* values, std::uint32_t* knots,
                          ValueMode* mode = nullptr);

// The codes of a block of kept points: the first one, then each step from the
// one before.
void encode_kept_codes(RangeEncoder& rc, std::span<const std::uint32_t> codes);

// Decodes a kept-points block: its times and the values of its codes under
// the header's reconstruction rule. False for damaged data (a code beyond
// the header's width, times that do not increase or end elsewhere than the
// index says).
bool decode_kept_block(const std::uint8_t* payload, std::size_t size,
                       const Header& header, const BlockEntry& entry,
                       std::int64_t* times, double* values);

}  // namespace quorvel::detail::f2
