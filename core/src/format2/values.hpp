// Format 2's value coders: the values of one block of a bounded stream, each
// within the bound of the curve at its own time, in one of four modes
// (docs/format2.md, "Values"):
// - dense: every value on the lattice m * step near a prediction from the
//   indices before it (predictor chosen per block), residuals entropy-coded;
//   values the lattice cannot hold within the bound are stored exactly;
// - sparse: knots at some of the points, on the lattice m * step / 2^j, the
//   curve linear between them; knot gaps and index steps entropy-coded;
// - exact: every value's bits (for a bound of 0 or below the values'
//   resolution);
// - flat: one value for the whole block.
// The decoder's arithmetic is fixed: a lattice value is double(m) * step, one
// rounding; a value between knots is line_value (series/line.hpp). Encoders
// compute every value the same way and compare it with the input exactly
// (series/exact.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format2/int_coder.hpp"
#include "format2/range_coder.hpp"

namespace quorvel::detail::f2 {

enum class ValueMode : std::uint32_t { dense = 0, sparse = 1, exact = 2, flat = 3 };

// Lattice indices stay within +-2^53, where every integer is a double.
inline constexpr std::int64_t kMaxLatticeIndex = std::int64_t{1} << 53;
inline constexpr unsigned kMaxSparseShift = 3;

inline double lattice_value(std::int64_t m, double step) {
  return static_cast<double>(m) * step;
}

// Each encoder codes the values into rc (after the times, which are already
// in it) and returns the number of curve points, or 0 when the mode cannot
// keep every value within the bound.
// `suggested_lags`: periods in samples the dense predictors may try (a day
// or a week of a regular clock), beside one found in the values.
std::uint32_t encode_dense(RangeEncoder& rc, std::span<const double> values,
                           double step, double bound,
                           std::span<const std::size_t> suggested_lags);
// Sparse gives up (returning 0) once its curve needs more than max_knots
// knots: each costs a gap and a value, so a caller that knows a smaller
// coding can say when sparse cannot win.
std::uint32_t encode_sparse(RangeEncoder& rc, std::span<const std::int64_t> times,
                            std::span<const double> values, double step, unsigned shift,
                            double bound, std::size_t max_knots = SIZE_MAX);
std::uint32_t encode_exact(RangeEncoder& rc, std::span<const double> values);
std::uint32_t encode_flat(RangeEncoder& rc, std::span<const double> values,
                          double bound);

// The decoders write the value of the curve at every point of the block (and,
// for `knots`, the indices of the curve points within the block), and return
// false for data that cannot come from an encoder (an index beyond the
// lattice, a knot beyond the block, a value that is not finite).
bool decode_dense(RangeDecoder& rc, std::size_t n, double step, double* out);
bool decode_sparse(RangeDecoder& rc, std::span<const std::int64_t> times,
                   std::size_t n_knots, double step, double* out, std::uint32_t* knots);
bool decode_exact(RangeDecoder& rc, std::size_t n, double* out);
bool decode_flat(RangeDecoder& rc, std::size_t n, double* out);

// 64 bits at probability one half, in two halves.
inline void encode_bits64(RangeEncoder& rc, std::uint64_t bits) {
  rc.encode_direct(static_cast<std::uint32_t>(bits >> 32), 32);
  rc.encode_direct(static_cast<std::uint32_t>(bits), 32);
}
inline std::uint64_t decode_bits64(RangeDecoder& rc) {
  const std::uint64_t high = rc.decode_direct(32);
  return (high << 32) | rc.decode_direct(32);
}

}  // namespace quorvel::detail::f2
