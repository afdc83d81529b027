// The building blocks of RDP, shared by simplify_rdp and the RDP-N search so
// that both see exactly the same working plane and the same distances: the
// working times, the scan of a range against its chord, and the search for a
// range's farthest point over bounds of blocks of points.
#include "simplify/rdp_kernel.hpp"
#include "simplify/working_plane.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel {
namespace detail {

void fill_rdp_working_times(std::span<const std::int64_t> timestamps, double time_span,
                            std::span<double> t) {
  const TimeAxis axis = rdp_time_axis(timestamps, time_span);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = axis.at(timestamps[i]);
}

std::vector<double> rdp_working_times(std::span<const std::int64_t> timestamps,
                                      double time_span) {
  std::vector<double> t(timestamps.size());
  fill_rdp_working_times(timestamps, time_span, t);
  return t;
}

namespace {

// The lane helpers are always inlined, so no vector crosses a call and the
// note about the vector calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// Four lanes of doubles. Each lane evaluates exactly the scalar operations in
// the same order, so every distance is bit for bit the scalar one; without
// processor-specific code the compiler splits the lanes into SSE2 pairs.
using Lanes = double __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 4;

[[gnu::always_inline]] inline Lanes load_lanes(const double* p) {
  Lanes x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The running best of a scan: the largest distance and the lowest index that
// has it. A candidate wins only with a strictly greater distance. The square
// root is taken only for a candidate whose squared distance exceeds that of
// the current best: sqrt is correctly rounded and so monotonic, and a square
// no larger than best's cannot give a distance strictly greater than best.
// The distances compared are the rounded square roots themselves, so results
// equal those of taking every root.
struct Best {
  double distance = 0.0;
  double square = 0.0;
  std::size_t index = 0;
  bool found = false;

  void consider(std::size_t j, double square_j) {
    if (!(square_j > square)) return;
    const double d = std::sqrt(square_j);
    if (d > distance) {
      distance = d;
      square = square_j;
      index = j;
      found = true;
    }
  }
};

// Squared distances of the points j in [begin, end) to the chord from (x0,
// y0) with direction (dt, dv) and squared length l2: to the segment when
// l2 != 0 (projection parameter clamped to [0, 1]; a NaN passes unchanged),
// to the point (x0, y0) when l2 == 0. Scans four points at a time, each lane
// keeping its own best; lanes are merged by the same rule at the end, which
// gives the largest distance and the lowest index that has it, exactly as a
// sequential scan would.
template <bool kDegenerate>
[[gnu::always_inline]] inline Best scan_chord(const double* t, const double* v,
                                              std::size_t begin, std::size_t end,
                                              double x0, double y0, double dt,
                                              double dv, double l2) {
  auto square_at = [&](auto tj, auto vj) __attribute__((always_inline)) {
    const auto ex = tj - x0;
    const auto ey = vj - y0;
    if constexpr (kDegenerate) {
      return ex * ex + ey * ey;
    } else {
      auto u = (ey * dv + ex * dt) / l2;
      using U = decltype(u);
      if constexpr (std::is_same_v<U, double>) {
        if (u < 0) u = 0;
        if (u > 1.0) u = 1.0;
      } else {
        u = u < 0 ? U{} : u;
        u = u > 1.0 ? U{} + 1.0 : u;
      }
      const auto qx = tj - (dt * u + x0);
      const auto qy = vj - (u * dv + y0);
      return qx * qx + qy * qy;
    }
  };

  Best lane[kLanes];
  Lanes lane_square = {0.0, 0.0, 0.0, 0.0};
  std::size_t j = begin;
  for (; j + kLanes <= end; j += kLanes) {
    const Lanes squares = square_at(load_lanes(t + j), load_lanes(v + j));
    const auto beats = squares > lane_square;
    bool any = false;
    for (std::size_t k = 0; k < kLanes; ++k) any |= beats[k] != 0;
    if (!any) continue;  // the common case once a scan is under way
    for (std::size_t k = 0; k < kLanes; ++k) {
      lane[k].consider(j + k, squares[k]);
      lane_square[k] = lane[k].square;
    }
  }
  Best best = lane[0];
  for (std::size_t k = 1; k < kLanes; ++k) {
    const Best& b = lane[k];
    if (!b.found) continue;
    if (!best.found || b.distance > best.distance ||
        (b.distance == best.distance && b.index < best.index)) {
      best = b;
    }
  }
  for (; j < end; ++j) best.consider(j, square_at(t[j], v[j]));
  return best;
}

// The better of two results for the same chord: the larger distance, and on
// equal distances the lower index, exactly as one ascending scan would choose.
Best better(const Best& a, const Best& b) {
  if (!b.found) return a;
  if (!a.found || b.distance > a.distance ||
      (b.distance == a.distance && b.index < a.index)) {
    return b;
  }
  return a;
}

// The chord of a range in the working plane.
struct Chord {
  double x0, y0, dt, dv, l2;
  Chord(const double* t, const double* v, std::size_t first, std::size_t last)
      : x0(t[first]),
        y0(v[first]),
        dt(t[last] - x0),
        dv(v[last] - y0),
        l2(dt * dt + dv * dv) {}
};

constexpr double kLargest = std::numeric_limits<double>::max();

// An upper bound on every distance the scan computes for a point of the box
// [tlo, thi] x [vlo, vhi]; NaN when none is known, which prunes nothing.
//
// On a degenerate chord (l2 == 0) the scan computes sqrt(ex * ex + ey * ey)
// with ex = t - x0 and ey = v - y0. Every rounded operation there is monotone
// in |ex| and |ey|, so the legs of the box's farthest corner give an exact
// bound. On a horizontal chord (dv == 0) the scan's vertical leg is v - y0,
// rounded just so, and its horizontal leg is only the rounding error of
// projecting t onto the chord, below 128 ulps of the magnitudes involved:
// again a monotone formula of two legs, so the bound is tight. Step-like data
// ties many points at one distance on such chords, and a tight bound lets
// the search skip every later block whose points can at most tie.
// On any other chord the distance to the segment is convex, so over the box
// it is largest at a corner; the corners' distances as computed, plus a
// margin far above the rounding of either computation, bound every point's.
double distance_bound(const Chord& c, double tlo, double thi, double vlo, double vhi) {
  const double vleg = std::max(std::fabs(vlo - c.y0), std::fabs(vhi - c.y0));
  if (c.l2 == 0) {
    const double tleg = std::max(std::fabs(tlo - c.x0), std::fabs(thi - c.x0));
    return std::sqrt(tleg * tleg + vleg * vleg);
  }
  if (!(c.l2 <= kLargest)) return std::numeric_limits<double>::quiet_NaN();
  const double tmag = std::max(std::fabs(tlo), std::fabs(thi));
  if (c.dv == 0) {
    const double tleg =
        0x1p-46 * (std::fabs(c.x0) + std::fabs(c.dt) + tmag) + 0x1p-1000;
    return std::sqrt(tleg * tleg + vleg * vleg);
  }
  // The corners are measured with one reciprocal of l2 and one square root:
  // not the scan's exact arithmetic, which the margin covers as well.
  const double inverse_l2 = 1.0 / c.l2;
  double worst_square = 0.0;
  for (const double t : {tlo, thi}) {
    const double ex = t - c.x0;
    for (const double v : {vlo, vhi}) {
      const double ey = v - c.y0;
      const double u = std::clamp((ey * c.dv + ex * c.dt) * inverse_l2, 0.0, 1.0);
      const double qx = ex - c.dt * u;
      const double qy = ey - c.dv * u;
      worst_square = std::max(worst_square, qx * qx + qy * qy);
    }
  }
  const double worst = std::sqrt(worst_square);
  if (!(worst <= kLargest)) return std::numeric_limits<double>::quiet_NaN();
  const double magnitude = std::fabs(c.x0) + std::fabs(c.y0) + std::fabs(c.dt) +
                           std::fabs(c.dv) + tmag +
                           std::max(std::fabs(vlo), std::fabs(vhi));
  return worst * (1 + 0x1p-44) + magnitude * 0x1p-44 + 0x1p-500;
}

// The scan of the points [begin, end) against a chord; compiled twice, with
// AVX2 where the processor has it (the same operations, so the same results).
__attribute__((target_clones("avx2", "default"))) Best scan_range(const double* t,
                                                                  const double* v,
                                                                  std::size_t begin,
                                                                  std::size_t end,
                                                                  const Chord& c) {
  return c.l2 == 0 ? scan_chord<true>(t, v, begin, end, c.x0, c.y0, c.dt, c.dv, c.l2)
                   : scan_chord<false>(t, v, begin, end, c.x0, c.y0, c.dt, c.dv, c.l2);
}

}  // namespace

FarthestPoint farthest_from_chord(const double* t, const double* v, std::size_t first,
                                  std::size_t last) {
  const Best best = scan_range(t, v, first + 1, last, Chord(t, v, first, last));
  return {best.distance, best.found ? best.index : first + 1};
}

FarthestPointFinder::FarthestPointFinder(const double* t, const double* v,
                                         std::size_t n, std::size_t block,
                                         std::size_t direct_scan)
    : t_(t), v_(v), block_(block), direct_scan_(direct_scan) {
  const std::size_t blocks = (n + block_ - 1) / block_;
  while (leaves_ < blocks) leaves_ *= 2;
  vmin_.assign(2 * leaves_, std::numeric_limits<double>::infinity());
  vmax_.assign(2 * leaves_, -std::numeric_limits<double>::infinity());
  bool finite = true;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t end = std::min(n, (b + 1) * block_);
    double lo = v[b * block_];
    double hi = lo;
    for (std::size_t i = b * block_; i < end; ++i) {
      lo = std::min(lo, v[i]);
      hi = std::max(hi, v[i]);
      finite &= std::fabs(v[i]) <= kLargest;
    }
    vmin_[leaves_ + b] = lo;
    vmax_[leaves_ + b] = hi;
  }
  for (std::size_t k = leaves_ - 1; k >= 1; --k) {
    vmin_[k] = std::min(vmin_[2 * k], vmin_[2 * k + 1]);
    vmax_[k] = std::max(vmax_[2 * k], vmax_[2 * k + 1]);
  }
  // The bounds hold for finite values only (a NaN falls out of min and max);
  // a series with others, which no valid series has, is always scanned.
  if (!finite) direct_scan_ = static_cast<std::size_t>(-1);
}

FarthestPoint FarthestPointFinder::operator()(std::size_t first,
                                              std::size_t last) const {
  const std::size_t begin = first + 1;
  if (last - begin <= direct_scan_) return farthest_from_chord(t_, v_, first, last);

  // Branch and bound over the tree of blocks: a node whose bound shows that
  // none of its points can beat the best so far (nor, starting after it, tie
  // with it) is skipped; otherwise its more promising child is searched first.
  // The result is the one an ascending scan of every point gives.
  const Chord chord(t_, v_, first, last);
  auto visit = [&](std::size_t index, std::size_t start, std::size_t span) {
    const std::size_t lo = std::max(start, begin);
    const std::size_t hi = std::min(start + span, last);
    if (lo >= hi) return Node{index, start, span, -1.0};
    return Node{index, start, span,
                distance_bound(chord, t_[lo], t_[hi - 1], vmin_[index], vmax_[index])};
  };
  Best best;
  std::vector<Node>& stack = stack_;
  stack.clear();
  stack.push_back(visit(1, 0, leaves_ * block_));
  while (!stack.empty()) {
    const Node node = stack.back();
    stack.pop_back();
    if (node.bound < 0) continue;
    const std::size_t lo = std::max(node.start, begin);
    const std::size_t hi = std::min(node.start + node.span, last);
    if (node.bound < best.distance ||
        (node.bound == best.distance && (!best.found || lo > best.index))) {
      continue;
    }
    if (node.span <= block_ || hi - lo <= block_) {
      best = better(best, scan_range(t_, v_, lo, hi, chord));
      continue;
    }
    const std::size_t half = node.span / 2;
    const Node left = visit(2 * node.index, node.start, half);
    const Node right = visit(2 * node.index + 1, node.start + half, half);
    // The child with the larger bound is popped first; the left one on equal
    // or unknown bounds.
    if (right.bound > left.bound) {
      stack.push_back(left);
      stack.push_back(right);
    } else {
      stack.push_back(right);
      stack.push_back(left);
    }
  }
  return {best.distance, best.found ? best.index : begin};
}

}  // namespace detail
}  // namespace quorvel
