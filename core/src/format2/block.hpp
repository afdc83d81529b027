// One block's payload of format 2, as a whole: its times, the runs of its
// missing points (in a stream that has them), then its values
// (docs/format2.md, "Block payload"), through the binary range coder for
// blocks of up to kMaxBinaryBlock points and the token coder for longer ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format2/framing.hpp"
#include "format2/gaps.hpp"
#include "format2/time_axis.hpp"
#include "format2/values.hpp"

namespace quorvel::detail::f2 {

inline bool token_coded(std::size_t n_points) { return n_points > kMaxBinaryBlock; }

// What a bounded block holds, planned: its times' symbols, its missing
// points (null in a stream without them), and its present values' mode with
// that mode's plan.
struct BlockPlan {
  const TimeSymbols* times = nullptr;
  const MissingRuns* missing = nullptr;
  ValueMode mode = ValueMode::exact;
  const DensePlan* dense = nullptr;
  const SparsePlan* sparse = nullptr;
  double flat = 0.0;
  std::span<const double> values;  // the present ones: exact mode and escapes
};

// The payload of a bounded block of n points under its coder.
std::vector<std::uint8_t> encode_bounded_block(const BlockPlan& plan, std::size_t n);

// Decodes a bounded stream's block from payload[0, size): its n_points times
// (entry.first_time is its first), the curve's value at each (NaN at a
// missing point), and, unless knots is null, the indices within the block of
// its n_knots curve points (the missing points among them). `missing`: the
// stream lists missing points. False for damaged data. `mode`, when given,
// receives the block's value mode (for tests).
bool decode_bounded_block(const std::uint8_t* payload, std::size_t size,
                          const TimeModel& time, double step, const BlockEntry& entry,
                          bool missing, std::int64_t* times, double* values,
                          std::uint32_t* knots, ValueMode* mode = nullptr);

// A block of kept points (docs/format2.md, "Layout 0"): its times under the
// stream's time model or plainly, whichever is smaller (the first and the
// last are the index's), its missing points (unless null), then the first
// code in quant_bits bits and each code's step from the one before, modelled
// or plainly. Nothing when the model cannot hold the times.
std::optional<std::vector<std::uint8_t>> encode_kept_block(
    const TimeModel& model, std::span<const std::int64_t> times,
    const MissingRuns* missing, std::span<const std::uint32_t> codes,
    unsigned quant_bits);

// Decodes a kept-points block: its times and the values of its codes under
// the header's reconstruction rule (NaN at a missing point). False for
// damaged data (a code beyond the header's width, times that do not
// increase).
bool decode_kept_block(const std::uint8_t* payload, std::size_t size,
                       const Header& header, const BlockEntry& entry,
                       std::int64_t* times, double* values);

// The curve points of a flat block's present runs: the ends of each.
std::size_t flat_knots(const std::vector<std::uint32_t>& starts, std::size_t present);

}  // namespace quorvel::detail::f2
