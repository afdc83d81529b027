// Ramer-Douglas-Peucker simplification at a tolerance.
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "interrupt.hpp"
#include "quorvel/quorvel.hpp"
#include "rdp_kernel.hpp"

namespace quorvel {
namespace detail {

std::vector<double> rdp_working_times(std::span<const std::int64_t> timestamps,
                                      double time_span) {
  const std::size_t n = timestamps.size();
  std::vector<double> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(timestamps[i]);
  if (n == 0) return t;
  const double t0 = t[0];
  const double span = t[n - 1] - t0;
  if (span > 0 && time_span > 0) {
    const double factor = time_span / span;
    for (std::size_t i = 0; i < n; ++i) t[i] = (t[i] - t0) * factor;
  }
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

}  // namespace

// Scanned with four-lane vectors; compiled twice, with AVX2 where the
// processor has it (the same operations, so the same results).
__attribute__((target_clones("avx2", "default"))) FarthestPoint farthest_from_chord(
    const double* t, const double* v, std::size_t first, std::size_t last) {
  const double x0 = t[first];
  const double y0 = v[first];
  const double dt = t[last] - x0;
  const double dv = v[last] - y0;
  const double l2 = dt * dt + dv * dv;
  const Best best = l2 == 0
                        ? scan_chord<true>(t, v, first + 1, last, x0, y0, dt, dv, l2)
                        : scan_chord<false>(t, v, first + 1, last, x0, y0, dt, dv, l2);
  return {best.distance, best.found ? best.index : first + 1};
}

}  // namespace detail

KeepMask simplify_rdp(std::span<const std::int64_t> timestamps,
                      std::span<const double> values, double epsilon, double time_span,
                      const InterruptHook& interrupt) {
  const std::size_t n = timestamps.size();
  // Below zero every point is kept, whatever the distances: a scan's best
  // distance starts at 0.0 and never falls, so it always exceeds a negative
  // epsilon and every range with an interior point splits inside it. The
  // mask is then known without the quadratic scan one split per point costs.
  if (epsilon < 0) return KeepMask(n, true);
  KeepMask mask(n);
  if (n == 0) return mask;
  mask.set(0);
  if (n == 1) return mask;
  mask.set(n - 1);
  if (n == 2) return mask;

  const std::vector<double> t = detail::rdp_working_times(timestamps, time_span);
  const double* v = values.data();

  // Explicit stack of sub-ranges whose interior is undecided; never recursion,
  // so no series can exhaust the call stack. The later part of a split is
  // refined first; the mask does not depend on the order.
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  stack.emplace_back(0, n - 1);
  detail::InterruptMeter meter(interrupt);
  while (!stack.empty()) {
    const auto [first, last] = stack.back();
    stack.pop_back();
    if (first + 1 >= last) continue;
    meter.add(last - first);
    const detail::FarthestPoint split =
        detail::farthest_from_chord(t.data(), v, first, last);
    if (split.distance > epsilon) {
      mask.set(split.index);
      stack.emplace_back(first, split.index);
      stack.emplace_back(split.index, last);
    }
  }
  return mask;
}

}  // namespace quorvel
