// RDP-N: the RDP mask at a tolerance bisected to meet a point budget.
//
// The bisection is the contract: hi starts at max(1, value_scale) and lo at 0;
// each of at most 50 iterations probes mid = (lo + hi) / 2, moves hi to mid
// when RDP at mid keeps at most `target` points and lo otherwise, and stops
// once (hi - lo) / hi < 1e-9. The result is the RDP mask of the last probe that
// met the target, or RDP at the initial hi when none did.
//
// Running RDP for every probe is unnecessary. Where a segment splits does not
// depend on the tolerance, so the full split tree is the same for every probe,
// and RDP at tolerance e keeps exactly the points whose split distance, and
// that of every ancestor split, exceeds e. Calling the smallest of those
// distances the point's level, RDP at e keeps the end points plus the points
// of level > e. Expanding the tree best-first (largest level first) therefore
// yields the levels in non-increasing order, and a probe at e keeps at most
// `target` points exactly when the (target - 1)-th largest level is <= e. So
// the tree is expanded only as far as that level, every probe is answered by
// one comparison, and the mask of the final tolerance is read off the levels
// expanded. The masks are exactly those of the plain bisection.
#include <limits>
#include <queue>
#include <vector>

#include "series/interrupt.hpp"
#include "quorvel/quorvel.hpp"
#include "simplify/rdp_kernel.hpp"
#include "simplify/scratch.hpp"

namespace quorvel {
namespace {

struct PendingSplit {
  double level;  // min(split distance, level of the parent split)
  std::size_t first;
  std::size_t last;
  std::size_t split;
  bool operator<(const PendingSplit& other) const { return level < other.level; }
};

class SplitTree {
 public:
  SplitTree(const double* t, const double* v, std::size_t n,
            const InterruptHook& interrupt)
      : farthest_(t, v, n), meter_(interrupt) {
    add_segment(0, n - 1, std::numeric_limits<double>::infinity());
  }

  // Level of the next point to expand; -infinity when none is left.
  double next_level() const {
    return pending_.empty() ? -std::numeric_limits<double>::infinity()
                            : pending_.top().level;
  }

  // Expands the pending split of the largest level and returns its level.
  double expand_next() {
    const PendingSplit s = pending_.top();
    pending_.pop();
    expanded_.push_back({s.split, s.level});
    add_segment(s.first, s.split, s.level);
    add_segment(s.split, s.last, s.level);
    return s.level;
  }

  // The RDP mask at tolerance e, for e no smaller than every pending level.
  KeepMask mask_above(double e, std::size_t n) const {
    KeepMask mask(n);
    mask.set(0);
    mask.set(n - 1);
    for (const Expanded& x : expanded_) {
      if (x.level > e) mask.set(x.index);
    }
    return mask;
  }

 private:
  struct Expanded {
    std::size_t index;
    double level;
  };

  void add_segment(std::size_t first, std::size_t last, double parent_level) {
    if (first + 1 >= last) return;
    meter_.add(last - first);
    const detail::FarthestPoint p = farthest_(first, last);
    const double level = p.distance < parent_level ? p.distance : parent_level;
    pending_.push({level, first, last, p.index});
  }

  detail::FarthestPointFinder farthest_;
  detail::InterruptMeter meter_;
  std::priority_queue<PendingSplit> pending_;
  std::vector<Expanded> expanded_;
};

}  // namespace

KeepMask simplify_rdpn(std::span<const std::int64_t> timestamps,
                       std::span<const double> values, std::uint64_t n_out,
                       double value_scale, const InterruptHook& interrupt) {
  const std::size_t n = timestamps.size();
  const std::uint64_t target = n_out >= 2 ? n_out : 2;
  if (target >= n) return KeepMask(n, true);

  detail::ScratchVector<double> t(n);
  detail::fill_rdp_working_times(timestamps, value_scale, t.span());
  SplitTree tree(t.data(), values.data(), n, interrupt);

  // The (target - 1)-th largest level decides every probe. Every probe
  // tolerance is positive (hi >= 1 is at most halved 50 times), so levels of
  // 0 never count and expansion stops before them.
  const std::uint64_t k = target - 1;
  std::uint64_t expanded = 0;
  double level = 0.0;
  while (expanded < k && tree.next_level() > 0) {
    level = tree.expand_next();
    ++expanded;
  }
  const double decisive_level = expanded == k ? level : 0.0;

  double hi = 1.0 < value_scale ? value_scale : 1.0;
  double lo = 0.0;
  double tolerance = hi;  // the first mask is returned when no probe meets the target
  int iterations_left = 50;
  for (;;) {
    const double mid = (lo + hi) * 0.5;
    if (decisive_level <= mid) {
      tolerance = mid;
      hi = mid;
    } else {
      lo = mid;
    }
    if (hi > 0 && (hi - lo) / hi < 1e-9) break;
    if (--iterations_left == 0) break;
  }

  while (tree.next_level() > tolerance) tree.expand_next();
  return tree.mask_above(tolerance, n);
}

}  // namespace quorvel
