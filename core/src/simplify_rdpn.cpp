// RDP-N: RDP with the tolerance bisected to meet a point budget.
#include <utility>

#include "quorvel/quorvel.hpp"

namespace quorvel {

KeepMask simplify_rdpn(std::span<const std::int64_t> timestamps,
                       std::span<const double> values, std::uint64_t n_out,
                       double value_scale) {
  const std::size_t n = timestamps.size();
  const std::uint64_t target = n_out >= 2 ? n_out : 2;
  if (target >= n) return KeepMask(n, true);

  double hi = 1.0 < value_scale ? value_scale : 1.0;
  // The first mask is returned when no probe meets the target.
  KeepMask best = simplify_rdp(timestamps, values, hi, value_scale);
  double lo = 0.0;
  int iterations_left = 50;
  for (;;) {
    const double mid = (lo + hi) * 0.5;
    KeepMask current = simplify_rdp(timestamps, values, mid, value_scale);
    if (current.count() <= target) {
      best = std::move(current);
      hi = mid;
    } else {
      lo = mid;
    }
    if (hi > 0 && (hi - lo) / hi < 1e-9) break;
    if (--iterations_left == 0) break;
  }
  return best;
}

}  // namespace quorvel
