// Sparse coding: the curve of a block as lines between knots at some of its
// points, the knots' values on the lattice m * step / 2^shift.
//
// The knots are chosen greedily, as in the bounded method of format 1: from a
// knot whose decoded value is known, a segment grows while some line from it
// passes within the bound (less a small reserve for rounding) of every value
// it spans: the slopes of such lines form an interval that each value
// narrows. It ends at the farthest point where such a line reaches a lattice
// value. Each segment is then evaluated exactly as the decoder will and
// compared with the bound exactly; one that fails is shortened.
#include <algorithm>
#include <cmath>
#include <limits>

#include "format2/values.hpp"
#include "series/exact.hpp"
#include "series/line.hpp"

namespace quorvel::detail::f2 {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr int kMaxShortenings = 4;

struct Knot {
  std::uint32_t index;
  std::int64_t m;
};

struct SparseModels {
  IntModel first;
  IntModel gaps;
  IntModel residuals;
};

// The knot's index predicted from the two before it: their line carried on
// over the next gap (predictor 1), or the last index (predictor 0).
std::int64_t predict(unsigned predictor, const Knot* knots, std::size_t j,
                     std::uint32_t index) {
  const std::int64_t last = knots[j - 1].m;
  if (predictor == 0 || j < 2) return last;
  const std::int64_t rise = last - knots[j - 2].m;
  const auto run = static_cast<std::int64_t>(knots[j - 1].index - knots[j - 2].index);
  const auto ahead = static_cast<std::int64_t>(index - knots[j - 1].index);
  const __int128 p = static_cast<__int128>(rise) * ahead / run + last;
  if (p > kMaxLatticeIndex) return kMaxLatticeIndex;
  if (p < -kMaxLatticeIndex) return -kMaxLatticeIndex;
  return static_cast<std::int64_t>(p);
}

class Selector {
 public:
  Selector(std::span<const std::int64_t> t, std::span<const double> v, double step,
           double bound)
      : t_(t), v_(v), step_(step), bound_(bound) {
    double magnitude = 0;
    for (double x : v) magnitude = std::max(magnitude, std::fabs(x));
    cone_ = bound - (magnitude * 0x1p-50 + bound * 0x1p-30);
  }

  // Fails when the curve needs more than max_knots knots.
  bool run(std::vector<Knot>& knots, std::size_t max_knots) {
    const std::size_t n = t_.size();
    if (!(cone_ > 0)) return false;
    std::int64_t m0;
    if (!nearest_within(0, m0)) return false;
    knots.push_back({0, m0});
    std::size_t a = 0;
    while (a + 1 < n) {
      const double ya = lattice_value(knots.back().m, step_);
      Knot next{0, 0};
      std::size_t limit = n - 1;
      bool found = false;
      for (int attempt = 0; attempt <= kMaxShortenings && !found; ++attempt) {
        std::size_t b = 0;
        std::int64_t low = 0, high = 0;
        if (!scan(a, ya, limit, b, low, high)) break;
        // Of the lattice values the segment reaches that hold, the one from
        // which the next segment reaches farthest (the middle on a tie).
        const std::int64_t middle = low + (high - low) / 2;
        std::size_t best_reach = 0;
        for (std::int64_t m : {middle, low, high}) {
          if ((found && m == next.m) || !holds(a, ya, b, m)) continue;
          std::size_t reach = b;
          if (b + 1 < n) {
            std::size_t after = 0;
            std::int64_t l2 = 0, h2 = 0;
            if (scan(b, lattice_value(m, step_), n - 1, after, l2, h2)) reach = after;
          }
          if (!found || reach > best_reach) {
            next = {static_cast<std::uint32_t>(b), m};
            best_reach = reach;
            found = true;
          }
          if (low == high || b + 1 >= n) break;
        }
        if (b == a + 1) break;
        limit = b - 1;
      }
      if (!found) {
        // One step, to the lattice value nearest the next value.
        std::int64_t m;
        if (!nearest_within(a + 1, m)) return false;
        next = {static_cast<std::uint32_t>(a + 1), m};
        const double yb = lattice_value(m, step_);
        if (!(std::fabs(yb - ya) <= kLargest)) return false;
      }
      knots.push_back(next);
      if (knots.size() > max_knots) return false;
      a = next.index;
    }
    return true;
  }

 private:
  // The lattice index nearest value i, if it lies within the bound.
  bool nearest_within(std::size_t i, std::int64_t& m) const {
    const double position = v_[i] / step_;
    if (!(std::fabs(position) < 0x1p52)) return false;
    const auto nearest = static_cast<std::int64_t>(std::nearbyint(position));
    for (std::int64_t c : {nearest, nearest - 1, nearest + 1}) {
      if (within_bound(v_[i], lattice_value(c, step_), bound_)) {
        m = c;
        return true;
      }
    }
    return false;
  }

  // Grows a segment from (t[a], ya) over points a+1 .. limit; the farthest b
  // at which lines within the cone reach lattice indices [low, high].
  bool scan(std::size_t a, double ya, std::size_t limit, std::size_t& b,
            std::int64_t& low, std::int64_t& high) const {
    double slope_low = -kInf;
    double slope_high = kInf;
    bool any = false;
    const auto ta = static_cast<std::uint64_t>(t_[a]);
    for (std::size_t i = a + 1; i <= limit; ++i) {
      const double dt = static_cast<double>(static_cast<std::uint64_t>(t_[i]) - ta);
      const double inverse = 1.0 / dt;
      const double rise = v_[i] - ya;
      slope_low = std::max(slope_low, (rise - cone_) * inverse);
      slope_high = std::min(slope_high, (rise + cone_) * inverse);
      if (!(slope_low <= slope_high)) break;
      const double y_low = std::max(ya + slope_low * dt, v_[i] - cone_);
      const double y_high = std::min(ya + slope_high * dt, v_[i] + cone_);
      // Candidates only (holds() decides), so a product by the reciprocal
      // serves in place of a division.
      const double p_low = std::ceil(y_low * inverse_step_);
      const double p_high = std::floor(y_high * inverse_step_);
      if (p_low <= p_high && std::fabs(p_low) < 0x1p52 && std::fabs(p_high) < 0x1p52) {
        b = i;
        low = static_cast<std::int64_t>(p_low);
        high = static_cast<std::int64_t>(p_high);
        any = true;
      }
    }
    return any;
  }

  // True when the line from (t[a], ya) to (t[b], m * step) keeps every point
  // a+1 .. b within the bound, evaluated as the decoder does.
  bool holds(std::size_t a, double ya, std::size_t b, std::int64_t m) const {
    const double yb = lattice_value(m, step_);
    if (!(std::fabs(yb - ya) <= kLargest)) return false;
    if (!within_bound(v_[b], yb, bound_)) return false;
    for (std::size_t i = a + 1; i < b; ++i) {
      if (!within_bound(v_[i], line_value(t_[i], t_[a], t_[b], ya, yb), bound_))
        return false;
    }
    return true;
  }

  std::span<const std::int64_t> t_;
  std::span<const double> v_;
  double step_;
  double bound_;
  double cone_ = 0;
  double inverse_step_ = 1.0 / step_;
};

}  // namespace

std::uint32_t encode_sparse(RangeEncoder& rc, std::span<const std::int64_t> times,
                            std::span<const double> values, double step, unsigned shift,
                            double bound, std::size_t max_knots) {
  const double knot_step = std::ldexp(step, -static_cast<int>(shift));
  if (!(knot_step > 0 && knot_step <= kLargest) || values.size() < 2) return 0;
  std::vector<Knot> knots;
  if (!Selector(times, values, knot_step, bound).run(knots, max_knots)) return 0;

  // The predictor of the knots' indices that costs the fewest bits.
  unsigned best = 0;
  std::uint64_t best_cost = std::numeric_limits<std::uint64_t>::max();
  for (unsigned p = 0; p < 2; ++p) {
    std::uint64_t cost = 0;
    for (std::size_t j = 1; j < knots.size(); ++j)
      cost += estimated_bits(
          magnitude_of(knots[j].m - predict(p, knots.data(), j, knots[j].index)));
    if (cost < best_cost) {
      best_cost = cost;
      best = p;
    }
  }

  SparseModels models;
  rc.encode_direct(shift, 2);
  rc.encode_direct(best, 1);
  encode_signed(rc, models.first, 0, 0, knots[0].m);
  std::uint64_t g1 = 0, g2 = 0;
  std::int64_t r1 = 0, r2 = 0;
  for (std::size_t j = 1; j < knots.size(); ++j) {
    const std::uint64_t gap = knots[j].index - knots[j - 1].index - 1;
    encode_unsigned(rc, models.gaps, magnitude_context(g1, g2), gap);
    g2 = g1;
    g1 = gap;
    const std::int64_t r = knots[j].m - predict(best, knots.data(), j, knots[j].index);
    encode_signed(rc, models.residuals,
                  magnitude_context(magnitude_of(r1), magnitude_of(r2)), sign_class(r1),
                  r);
    r2 = r1;
    r1 = r;
  }
  return static_cast<std::uint32_t>(knots.size());
}

bool decode_sparse(RangeDecoder& rc, std::span<const std::int64_t> times,
                   std::size_t n_knots, double step, double* out,
                   std::uint32_t* knot_indices) {
  const std::size_t n = times.size();
  const unsigned shift = rc.decode_direct(2);
  const unsigned predictor = rc.decode_direct(1);
  const double knot_step = std::ldexp(step, -static_cast<int>(shift));
  if (!(knot_step > 0 && knot_step <= kLargest) || n < 2 || n_knots < 2) return false;
  SparseModels models;
  std::vector<Knot> knots(n_knots);
  const auto first = static_cast<std::int64_t>(decode_signed(rc, models.first, 0, 0));
  if (first > kMaxLatticeIndex || first < -kMaxLatticeIndex) return false;
  knots[0] = {0, first};
  std::uint64_t g1 = 0, g2 = 0;
  std::int64_t r1 = 0, r2 = 0;
  for (std::size_t j = 1; j < n_knots; ++j) {
    const std::uint64_t gap =
        decode_unsigned(rc, models.gaps, magnitude_context(g1, g2));
    // Each knot after the one before, and the last one at the block's end.
    const std::uint64_t previous = knots[j - 1].index;
    if (gap >= n - 1 - previous) return false;
    const auto index = static_cast<std::uint32_t>(previous + gap + 1);
    if ((j + 1 == n_knots) != (index == n - 1)) return false;
    g2 = g1;
    g1 = gap;
    const std::int64_t p = predict(predictor, knots.data(), j, index);
    const auto r = static_cast<std::int64_t>(decode_signed(
        rc, models.residuals, magnitude_context(magnitude_of(r1), magnitude_of(r2)),
        sign_class(r1)));
    const auto m = static_cast<std::int64_t>(static_cast<std::uint64_t>(p) +
                                             static_cast<std::uint64_t>(r));
    if (m > kMaxLatticeIndex || m < -kMaxLatticeIndex) return false;
    knots[j] = {index, m};
    r2 = r1;
    r1 = r;
  }
  // The curve at every point: the knots' values, and lines between them.
  double ya = lattice_value(knots[0].m, knot_step);
  if (!(std::fabs(ya) <= kLargest)) return false;
  out[0] = ya;
  knot_indices[0] = 0;
  for (std::size_t j = 1; j < n_knots; ++j) {
    const std::size_t a = knots[j - 1].index;
    const std::size_t b = knots[j].index;
    const double yb = lattice_value(knots[j].m, knot_step);
    if (!(std::fabs(yb) <= kLargest) || !(std::fabs(yb - ya) <= kLargest)) return false;
    for (std::size_t i = a + 1; i < b; ++i)
      out[i] = line_value(times[i], times[a], times[b], ya, yb);
    out[b] = yb;
    knot_indices[j] = static_cast<std::uint32_t>(b);
    ya = yb;
  }
  return true;
}

}  // namespace quorvel::detail::f2
