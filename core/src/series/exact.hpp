// Exact comparison of a deviation |v - r| with a bound, for doubles.
//
// A rounded subtraction can pass a deviation a few units in the last place
// above the bound: fabs(1e-30 - (-1.0)) rounds to 1.0 though the exact
// deviation is 1 + 1e-30. These helpers work on the exact difference instead,
// as the unevaluated sum s + e of the rounded difference s and its rounding
// error e (TwoSum: exact in binary floating point, subnormals included,
// whenever s itself does not overflow).
#pragma once

#include <cmath>
#include <limits>

namespace quorvel::detail {

// v - r as s + e exactly: s the rounded difference, e its error (|e| at most
// half a unit in the last place of s). Knuth's branch-free TwoSum; each
// operation is rounded on its own (no contraction), so the identity holds.
struct ExactDifference {
  double s;
  double e;
};

inline ExactDifference exact_difference(double v, double r) {
  const double b = -r;
  const double s = v + b;
  const double bb = s - v;
  const double e = (v - (s - bb)) + (b - bb);
  return {s, e};
}

// True when the exact |v - r| is at most `bound`. Any NaN gives false; an
// infinite v or r gives false; two finite values whose difference overflows
// pass only an infinite bound.
//
// Why it is exact: s is the rounding of v - r, and rounding is monotone, so
// |s| < bound implies |v - r| <= bound (the gap to the next double is wider
// than the error), |s| > bound implies |v - r| > bound, and at |s| == bound
// the sign of e relative to s decides.
inline bool within_bound(double v, double r, double bound) {
  if (!(std::fabs(v) <= std::numeric_limits<double>::max()) ||
      !(std::fabs(r) <= std::numeric_limits<double>::max()) || std::isnan(bound))
    return false;
  const ExactDifference d = exact_difference(v, r);
  if (!(std::fabs(d.s) <= std::numeric_limits<double>::max()))
    return bound == std::numeric_limits<double>::infinity();
  const double magnitude = std::fabs(d.s);
  if (magnitude < bound) return true;
  if (magnitude > bound) return false;
  // |s| == bound: the exact value is s + e, beyond the bound iff e points
  // away from zero along s.
  return d.s > 0 ? !(d.e > 0) : !(d.e < 0);
}

// The exact |v - r| rounded upward: the smallest double that is not below it
// (infinity when the difference overflows; NaN for a NaN or infinite input).
// A bound of this value or more always passes within_bound.
inline double deviation_upward(double v, double r) {
  if (!(std::fabs(v) <= std::numeric_limits<double>::max()) ||
      !(std::fabs(r) <= std::numeric_limits<double>::max()))
    return std::numeric_limits<double>::quiet_NaN();
  const ExactDifference d = exact_difference(v, r);
  const double magnitude = std::fabs(d.s);
  if (!(magnitude <= std::numeric_limits<double>::max()))
    return std::numeric_limits<double>::infinity();
  // The error along |s|: the exact deviation is magnitude + along.
  const double along = d.s < 0 ? -d.e : d.e;
  if (along > 0)
    return std::nextafter(magnitude, std::numeric_limits<double>::infinity());
  if (along < 0) {
    // The exact deviation lies below |s|; the double just below |s| still
    // bounds it when their gap (exact, one unit) does not exceed -along.
    const double below = std::nextafter(magnitude, 0.0);
    if (below - magnitude >= along) return below;
  }
  return magnitude;
}

// A bound of `share` times the spread highest - lowest that never exceeds the
// exact product, and is the largest double that does not: the spread is
// rounded down (its rounding error exact by TwoSum), then the product (its
// rounding error exact by a fused multiply-add, whose sign says which side of
// the exact product the rounded one fell). Returns 0 for a share or spread
// that is not positive, and infinity only for an infinite share of a
// positive spread. For lowest <= highest, both finite.
inline double bound_from_share(double share, double lowest, double highest) {
  if (!(share > 0) || !(highest > lowest)) return 0.0;
  if (share == std::numeric_limits<double>::infinity())
    return std::numeric_limits<double>::infinity();
  const ExactDifference d = exact_difference(highest, lowest);
  double spread = d.s;
  // The exact spread is s + e; below s only when e is negative.
  if (d.e < 0) spread = std::nextafter(spread, 0.0);
  if (!(spread <= std::numeric_limits<double>::max()))
    spread = std::numeric_limits<double>::max();
  const double product = share * spread;
  if (!(product <= std::numeric_limits<double>::max()))
    return std::numeric_limits<double>::max();
  if (std::fma(share, spread, -product) < 0) return std::nextafter(product, 0.0);
  return product;
}

}  // namespace quorvel::detail
