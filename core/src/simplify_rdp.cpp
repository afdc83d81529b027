// Ramer-Douglas-Peucker simplification at a tolerance.
#include <cmath>
#include <utility>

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

// The square root is taken only for a point whose squared distance exceeds
// that of the current best: sqrt is correctly rounded and so monotonic, and a
// square no larger than best's cannot give a distance strictly greater than
// best. The distances compared are the rounded square roots themselves, so
// results equal those of taking every root.
FarthestPoint farthest_from_chord(const double* t, const double* v, std::size_t first,
                                  std::size_t last) {
  const double x0 = t[first];
  const double y0 = v[first];
  const double dt = t[last] - x0;
  const double dv = v[last] - y0;
  const double l2 = dt * dt + dv * dv;

  double best = 0.0;
  double best_square = 0.0;
  std::size_t best_index = first + 1;
  auto consider = [&](std::size_t j, double square) {
    if (!(square > best_square)) return;
    const double d = std::sqrt(square);
    if (d > best) {
      best = d;
      best_square = square;
      best_index = j;
    }
  };

  if (l2 == 0) {
    // Degenerate chord: distance to point first.
    for (std::size_t j = first + 1; j < last; ++j) {
      const double ex = t[j] - x0;
      const double ey = v[j] - y0;
      consider(j, ex * ex + ey * ey);
    }
  } else {
    // Distance to the chord segment, not the infinite line: the projection
    // parameter u is clamped to [0, 1] (a NaN u passes unchanged).
    for (std::size_t j = first + 1; j < last; ++j) {
      const double ex = t[j] - x0;
      const double ey = v[j] - y0;
      double u = (ey * dv + ex * dt) / l2;
      if (u < 0) u = 0;
      if (u > 1.0) u = 1.0;
      const double qx = t[j] - (dt * u + x0);
      const double qy = v[j] - (u * dv + y0);
      consider(j, qx * qx + qy * qy);
    }
  }
  return {best, best_index};
}

}  // namespace detail

KeepMask simplify_rdp(std::span<const std::int64_t> timestamps,
                      std::span<const double> values, double epsilon,
                      double time_span) {
  const std::size_t n = timestamps.size();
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
  while (!stack.empty()) {
    const auto [first, last] = stack.back();
    stack.pop_back();
    if (first + 1 >= last) continue;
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
