// Ramer-Douglas-Peucker simplification at a tolerance.
#include <utility>
#include <vector>

#include "series/interrupt.hpp"
#include "quorvel/quorvel.hpp"
#include "simplify/rdp_kernel.hpp"
#include "simplify/scratch.hpp"

namespace quorvel {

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

  detail::ScratchVector<double> t(n);
  detail::fill_rdp_working_times(timestamps, time_span, t.span());
  const detail::FarthestPointFinder farthest(t.data(), values.data(), n);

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
    const detail::FarthestPoint split = farthest(first, last);
    if (split.distance > epsilon) {
      mask.set(split.index);
      stack.emplace_back(first, split.index);
      stack.emplace_back(split.index, last);
    }
  }
  return mask;
}

}  // namespace quorvel
