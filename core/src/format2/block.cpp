// Decoding one block's payload, and coding the codes of kept points.
#include "format2/block.hpp"

#include <cmath>
#include <limits>

#include "format1/stream.hpp"
#include "format2/int_coder.hpp"
#include "format2/values.hpp"

namespace quorvel::detail::f2 {

bool decode_bounded_block(const std::uint8_t* payload, std::size_t size,
                          const TimeModel& time, double step, const BlockEntry& entry,
                          std::int64_t* times, double* values, std::uint32_t* knots,
                          ValueMode* mode_out) {
  const std::size_t n = entry.n_points;
  RangeDecoder rc(payload, size);
  times[0] = entry.first_time;
  if (!decode_block_times(rc, time, n, times) || times[n - 1] != entry.last_time)
    return false;
  const auto mode = static_cast<ValueMode>(rc.decode_direct(2));
  if (mode_out != nullptr) *mode_out = mode;
  switch (mode) {
    case ValueMode::dense:
    case ValueMode::exact:
      if (entry.n_knots != n) return false;
      if (!(mode == ValueMode::dense ? decode_dense(rc, n, step, values)
                                     : decode_exact(rc, n, values)))
        return false;
      for (std::size_t i = 0; i < n; ++i) knots[i] = static_cast<std::uint32_t>(i);
      break;
    case ValueMode::sparse:
      if (!decode_sparse(rc, std::span(times, n), entry.n_knots, step, values, knots))
        return false;
      break;
    case ValueMode::flat:
      if (entry.n_knots != (n == 1 ? 1u : 2u) || !decode_flat(rc, n, values))
        return false;
      knots[0] = 0;
      if (n > 1) knots[1] = static_cast<std::uint32_t>(n - 1);
      break;
  }
  return true;
}

namespace {
struct CodeModels {
  IntModel first;
  IntModel steps;
};
}  // namespace

void encode_kept_codes(RangeEncoder& rc, std::span<const std::uint32_t> codes) {
  CodeModels models;
  encode_unsigned(rc, models.first, 0, codes[0]);
  std::int64_t r1 = 0, r2 = 0;
  for (std::size_t j = 1; j < codes.size(); ++j) {
    const std::int64_t r = std::int64_t{codes[j]} - std::int64_t{codes[j - 1]};
    encode_signed(rc, models.steps,
                  magnitude_context(magnitude_of(r1), magnitude_of(r2)), sign_class(r1),
                  r);
    r2 = r1;
    r1 = r;
  }
}

bool decode_kept_block(const std::uint8_t* payload, std::size_t size,
                       const Header& header, const BlockEntry& entry,
                       std::int64_t* times, double* values) {
  const std::size_t n = entry.n_points;
  RangeDecoder rc(payload, size);
  times[0] = entry.first_time;
  if (!decode_block_times(rc, header.time, n, times) || times[n - 1] != entry.last_time)
    return false;
  const ValueDecoder decode(header.quant_bits, header.value_min, header.value_range);
  const std::uint64_t top = max_code(header.quant_bits);
  CodeModels models;
  std::uint64_t code = decode_unsigned(rc, models.first, 0);
  std::int64_t r1 = 0, r2 = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (j > 0) {
      const std::uint64_t r = decode_signed(
          rc, models.steps, magnitude_context(magnitude_of(r1), magnitude_of(r2)),
          sign_class(r1));
      code += r;  // wrapping: a code outside [0, top] is refused below
      r2 = r1;
      r1 = static_cast<std::int64_t>(r);
    }
    if (code > top) return false;
    values[j] = decode(static_cast<std::uint32_t>(code));
    if (!(std::fabs(values[j]) <= std::numeric_limits<double>::max())) return false;
  }
  return true;
}

}  // namespace quorvel::detail::f2
