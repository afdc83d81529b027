// RDP-N: bisection on the RDP tolerance to meet a point budget. Besides fixed
// cases, a plain local bisection over simplify_rdp is the reference that any
// faster search must match mask for mask.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace quorvel {
namespace {

using testing::kept_indices;

constexpr std::int64_t k2p62 = std::int64_t{1} << 62;

struct Search {
  KeepMask mask;
  int kernel_calls = 0;
};

// The search, step by step: hi = max(1, scale) and its mask first, then at
// most 50 halvings of [lo, hi]; a probe that keeps at most `target` points
// becomes the answer and the new hi, otherwise the new lo. The convergence
// test on the bracket comes before the iteration counter.
Search reference_search(const std::vector<std::int64_t>& ts,
                        const std::vector<double>& vs, std::uint64_t n_out,
                        double value_scale) {
  const std::uint64_t target = n_out < 2 ? 2 : n_out;
  Search s;
  if (target >= ts.size()) {
    s.mask = KeepMask(ts.size(), true);
    return s;
  }
  double hi = value_scale > 1.0 ? value_scale : 1.0;
  double lo = 0.0;
  s.mask = simplify_rdp(ts, vs, hi, value_scale);
  s.kernel_calls = 1;
  for (int iteration = 1;; ++iteration) {
    const double mid = (lo + hi) * 0.5;
    KeepMask probe = simplify_rdp(ts, vs, mid, value_scale);
    ++s.kernel_calls;
    if (probe.count() <= target) {
      s.mask = std::move(probe);
      hi = mid;
    } else {
      lo = mid;
    }
    if (hi > 0 && (hi - lo) / hi < 1e-9) break;
    if (iteration == 50) break;
  }
  return s;
}

TEST(SimplifyRdpn, TableOfCases) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    std::uint64_t n_out;
    double value_scale;
    std::vector<std::size_t> kept;
    int reference_calls;  // kernel calls the reference search makes
  };
  const std::vector<std::int64_t> ts10 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<double> flat10(10, 4.0);
  // Timestamps 2^62 + 0..3 convert to one double, so no rescaling happens and
  // each distance is how far a value lies outside the range of its chord's
  // two end values. With scale 1 (hi = 1): point 1 is 6 away from the outer
  // chord (0, 0) and is kept by every probe; point 2 lies exactly 1.0 outside
  // the chord (6, 0), so it is kept by every probe below 1 and dropped at hi.
  // The bracket only rises from 0.5 towards 1, no probe meets the target 2,
  // and the mask at hi, 0, 1, 3 with three points, is the answer.
  const std::vector<std::int64_t> collapsed = {k2p62, k2p62 + 1, k2p62 + 2, k2p62 + 3};
  const std::vector<double> spike = {0.0, 6.0, -1.0, 0.0};
  // Same collapsed times. Values 0, d, 0, 0: point 1 lies d from the outer
  // chord and point 2 inside the chord (d, 0), so a probe keeps 3 points
  // below d and 2 from d on; with n_out 3 every probe meets the target, hi
  // halves 50 times from 1, and the last probe is 2^-50. Point 1 survives
  // exactly when d > 2^-50, which pins the number of iterations.
  const std::vector<double> tiny_above = {0.0, 0x1.8p-50, 0.0, 0.0};
  const std::vector<double> tiny_below = {0.0, 0x1.8p-51, 0.0, 0.0};
  // Values 0, -0.3, d, 0: a probe keeps 4 points below 0.3, then 0, 2, 3
  // while below d, then 0, 3. For target 3 the bracket closes on 0.3 from
  // above and stops, by the relative width 1e-9, at hi = 0.30000000004656613
  // (32 iterations). Whether point 2 survives pins that stopping rule: a
  // width of 1e-8 would stop at 0.300000000745, one of 1e-10 at
  // 0.3000000000175.
  const std::vector<double> close_above = {0.0, -0.3, 0.3000000001, 0.0};
  const std::vector<double> close_below = {0.0, -0.3, 0.30000000003, 0.0};
  const std::vector<Case> cases = {
      {"50 halvings: 1.5 * 2^-50 kept", collapsed, tiny_above, 3, 1.0, {0, 1, 3}, 51},
      {"50 halvings: 1.5 * 2^-51 dropped", collapsed, tiny_below, 3, 1.0, {0, 3}, 51},
      {"stops at relative width 1e-9 (kept)",
       collapsed,
       close_above,
       3,
       1.0,
       {0, 2, 3},
       33},
      {"stops at relative width 1e-9 (dropped)",
       collapsed,
       close_below,
       3,
       1.0,
       {0, 3},
       33},
      // Every probe keeps the endpoints only: hi halves, lo stays 0, the
      // relative width stays 1, and all 50 iterations run.
      {"all values equal", ts10, flat10, 3, 1.0, {0, 9}, 51},
      {"no probe meets the target", collapsed, spike, 2, 1.0, {0, 1, 3}, 31},
      {"n_out 0 counts as 2", collapsed, spike, 0, 1.0, {0, 1, 3}, 31},
      {"n_out 3: only the mask at hi meets it",
       collapsed,
       spike,
       3,
       1.0,
       {0, 1, 3},
       31},
      // The kernel would keep only the endpoints of a flat series.
      {"n_out = n keeps all", ts10, flat10, 10, 1.0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0},
      {"n_out max keeps all",
       ts10,
       flat10,
       std::numeric_limits<std::uint64_t>::max(),
       1.0,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       0},
      {"two points, n_out 0", {5, 6}, {1.0, -1.0}, 0, 2.0, {0, 1}, 0},
      {"one point", {5}, {1.0}, 1, 1.0, {0}, 0},
      {"empty", {}, {}, 0, 1.0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeepMask mask = simplify_rdpn(c.ts, c.vs, c.n_out, c.value_scale);
    EXPECT_EQ(mask.size(), c.ts.size());
    EXPECT_EQ(kept_indices(mask), c.kept);
    const Search reference = reference_search(c.ts, c.vs, c.n_out, c.value_scale);
    EXPECT_EQ(kept_indices(reference.mask), c.kept);
    EXPECT_EQ(reference.kernel_calls, c.reference_calls);
  }
}

TEST(SimplifyRdpn, MatchesTheReferenceSearch) {
  testing::SeriesMaker maker(4242);
  for (const testing::RandomSeries& s : maker.assortment(5, 250)) {
    const std::size_t n = s.timestamps.size();
    const double scale = testing::value_scale_of(s.values);
    for (double value_scale : {scale, 1.0, 0.25}) {
      for (std::uint64_t n_out :
           {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
            std::size_t{5}, n / 10, n / 2, n - 1, n}) {
        SCOPED_TRACE(s.kind + ", n = " + std::to_string(n) + ", n_out " +
                     std::to_string(n_out) + ", scale " + std::to_string(value_scale));
        const KeepMask mask = simplify_rdpn(s.timestamps, s.values, n_out, value_scale);
        const Search reference =
            reference_search(s.timestamps, s.values, n_out, value_scale);
        ASSERT_EQ(mask, reference.mask);
        EXPECT_LE(reference.kernel_calls, 51);
        // At the pipeline's scale no distance exceeds hi, so the budget is met.
        if (value_scale == scale) {
          EXPECT_LE(mask.count(), std::max<std::uint64_t>(n_out, 2));
        }
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
