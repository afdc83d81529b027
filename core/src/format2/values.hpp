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
// rounding; a value between knots is line_value (series/line.hpp). Each
// encoder plans its mode first, computing every value as the decoder will and
// comparing it with the input exactly (series/exact.hpp), so a plan holds the
// bound by construction and knows its exact largest deviation; then either
// coder (format2/coding.hpp) codes it.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "format2/coding.hpp"
#include "series/exact.hpp"
#include "simplify/scratch.hpp"

namespace quorvel::detail::f2 {

enum class ValueMode : std::uint32_t { dense = 0, sparse = 1, exact = 2, flat = 3 };

// Lattice indices stay within +-2^53, where every integer is a double.
inline constexpr std::int64_t kMaxLatticeIndex = std::int64_t{1} << 53;
inline constexpr unsigned kMaxSparseShift = 3;

inline double lattice_value(std::int64_t m, double step) {
  return static_cast<double>(m) * step;
}

// The exact largest deviation |v - y| of the points added, rounded upward
// (deviation_upward). Each point costs a rounded subtraction; only those
// that may pass the largest so far are measured exactly.
class LargestDeviation {
 public:
  void add(double v, double y) {
    if (!(std::fabs(v - y) >= below_)) return;
    const double d = deviation_upward(v, y);
    if (d > largest_) {
      largest_ = d;
      below_ = std::nextafter(d, 0.0);
    }
  }
  void merge(const LargestDeviation& other) {
    if (other.largest_ > largest_) {
      largest_ = other.largest_;
      below_ = other.below_;
    }
  }
  double value() const { return largest_; }

 private:
  double largest_ = 0.0;
  double below_ = 0.0;
};

// ---- dense ----

struct DensePlan {
  struct Indices;  // names the thread's spare vector of them
  unsigned predictor = 0;
  std::size_t lag = 0;                            // predictors 3 to 5
  ScratchVector<std::int64_t, Indices> m;         // lattice indices (an escape: the one before)
  std::vector<std::uint32_t> escapes;  // points stored exactly, increasing
  std::uint64_t estimated_bits = 0;    // of the residuals, for comparing modes
  LargestDeviation deviation;

  // The plan of points [begin, begin + count) alone, as a block of its own.
  DensePlan part(std::size_t begin, std::size_t count) const;
};

// The lattice indices of the values, the points the lattice cannot hold
// within the bound, and the predictor whose residuals cost the fewest
// estimated bits (on about 4096 points). False when the mode cannot hold the
// block (no finite positive step, or escapes of more than a quarter of the
// points). `suggested_lags`: periods in samples the seasonal predictors may
// try (a day or a week of a regular clock), beside one found in the values.
bool plan_dense(std::span<const double> values, double step, double bound,
                std::span<const std::size_t> suggested_lags, DensePlan& plan);

template <class Coding>
void put_dense(typename Coding::Writer& w, const DensePlan& plan,
               std::span<const double> values);

// The decoders write the value of the curve at every point of the block and
// return false for data that cannot come from an encoder (an index beyond
// the lattice, a knot beyond the block, a value that is not finite).
template <class Coding>
bool get_dense(typename Coding::Reader& r, std::size_t n, double step, double* out);

// ---- sparse ----

struct Knot {
  std::uint32_t index;
  std::int64_t m;
};

struct SparsePlan {
  unsigned shift = 0;
  unsigned predictor = 0;
  std::vector<Knot> knots;
  LargestDeviation deviation;
};

// The knots of the curve, on the lattice of step / 2^shift, and the
// predictor of their indices that costs the fewest estimated bits. False
// when the mode cannot hold the block, or once the curve needs more than
// max_knots knots (each costs a gap and a value, so a caller that knows a
// smaller coding can say when sparse cannot win).
// With `starts` (where each run of present points begins, the first at 0),
// each run is simplified on its own, its ends knots.
bool plan_sparse(std::span<const std::int64_t> times, std::span<const double> values,
                 double step, unsigned shift, double bound, std::size_t max_knots,
                 SparsePlan& plan, std::span<const std::uint32_t> starts = {});

// Estimated bits of a sparse plan's knots (gaps and index residuals).
std::uint64_t sparse_estimated_bits(const SparsePlan& plan);

template <class Coding>
void put_sparse(typename Coding::Writer& w, const SparsePlan& plan);

// Also writes the indices within the block of its n_knots curve points.
template <class Coding>
bool get_sparse(typename Coding::Reader& r, std::span<const std::int64_t> times,
                std::size_t n_knots, double step, double* out, std::uint32_t* knots);

// ---- exact and flat ----

template <class Coding>
void put_exact(typename Coding::Writer& w, std::span<const double> values);
template <class Coding>
bool get_exact(typename Coding::Reader& r, std::size_t n, double* out);

// The one value that holds every value within the bound (the midpoint of the
// least and greatest, or either end), if there is one.
bool plan_flat(std::span<const double> values, double bound, double& value,
               LargestDeviation& deviation);
template <class Coding>
void put_flat(typename Coding::Writer& w, double value);
template <class Coding>
bool get_flat(typename Coding::Reader& r, std::size_t n, double* out);

// 64 raw bits, in two halves, high first.
template <class Coding>
void put_bits64(typename Coding::Writer& w, std::uint64_t bits) {
  Coding::put_bits(w, static_cast<std::uint32_t>(bits >> 32), 32);
  Coding::put_bits(w, static_cast<std::uint32_t>(bits), 32);
}
template <class Coding>
std::uint64_t get_bits64(typename Coding::Reader& r) {
  const std::uint64_t high = Coding::get_bits(r, 32);
  return (high << 32) | Coding::get_bits(r, 32);
}

}  // namespace quorvel::detail::f2
