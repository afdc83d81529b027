// Ramer-Douglas-Peucker simplification at a tolerance.
#include <cmath>
#include <utility>

#include "quorvel/quorvel.hpp"

namespace quorvel {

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

  // Working plane: time converted to double and, when the series spans a
  // positive time, shifted to 0 and rescaled to the extent time_span.
  std::vector<double> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(timestamps[i]);
  const double t0 = t[0];
  const double span = t[n - 1] - t0;
  if (span > 0 && time_span > 0) {
    const double factor = time_span / span;
    for (std::size_t i = 0; i < n; ++i) t[i] = (t[i] - t0) * factor;
  }
  const double* v = values.data();

  // Explicit stack of sub-ranges whose interior is undecided; never recursion,
  // so no series can exhaust the call stack.
  std::vector<std::pair<std::size_t, std::size_t>> stack;
  stack.emplace_back(0, n - 1);
  while (!stack.empty()) {
    const auto [first, last] = stack.back();
    stack.pop_back();
    if (first + 1 >= last) continue;

    const double x0 = t[first];
    const double y0 = v[first];
    const double dt = t[last] - x0;
    const double dv = v[last] - y0;
    const double l2 = dt * dt + dv * dv;

    // Distance of each interior point to the chord segment (not the infinite
    // line). Only a strictly greater distance wins, so ties go to the lowest
    // index and a NaN distance never wins.
    double best = 0.0;
    std::size_t best_index = first + 1;
    for (std::size_t j = first + 1; j < last; ++j) {
      const double ex = t[j] - x0;
      const double ey = v[j] - y0;
      double d;
      if (l2 == 0) {
        d = std::sqrt(ex * ex + ey * ey);
      } else {
        double u = (ey * dv + ex * dt) / l2;
        if (u < 0) u = 0;
        if (u > 1.0) u = 1.0;
        const double px = dt * u + x0;
        const double py = u * dv + y0;
        const double qx = t[j] - px;
        const double qy = v[j] - py;
        d = std::sqrt(qx * qx + qy * qy);
      }
      if (d > best) {
        best = d;
        best_index = j;
      }
    }

    if (best > epsilon) {
      mask.set(best_index);
      stack.emplace_back(first, best_index);
      stack.emplace_back(best_index, last);
    }
  }
  return mask;
}

}  // namespace quorvel
