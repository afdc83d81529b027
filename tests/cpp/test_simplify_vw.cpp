// Visvalingam-Whyatt kernel: heap tie-breaking, the running maximum, budgets
// and time rescaling.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "test_support.hpp"

namespace quorvel {
namespace {

using testing::kept_indices;

using testing::kNaN;
constexpr std::int64_t k2p62 = std::int64_t{1} << 62;

std::vector<std::int64_t> iota_ts(std::size_t n, std::int64_t start,
                                  std::int64_t step) {
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i)
    ts[i] = start + static_cast<std::int64_t>(i) * step;
  return ts;
}

TEST(SimplifyVw, TableOfCases) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    std::uint64_t n_out;
    double time_span;
    std::vector<std::size_t> kept;
  };
  const std::vector<double> bumpy = {0.0, 2.0, 1.0, 5.0, 0.0};
  const std::vector<std::int64_t> bumpy_ts = iota_ts(5, 0, 10);
  const std::vector<Case> cases = {
      // Equal areas everywhere: the heap's order of equal keys decides.
      {"five equal values",
       iota_ts(5, 0, 1),
       std::vector<double>(5, 1.0),
       3,
       1.0,
       {0, 2, 4}},
      {"ten equal values",
       iota_ts(10, 0, 1),
       std::vector<double>(10, 1.0),
       5,
       1.0,
       {0, 2, 5, 6, 9}},
      // Point 2's recomputed area 0 is raised to the running maximum 1.0.
      {"running maximum",
       iota_ts(6, 0, 1),
       {1.0, 0.0, 1.0, 0.0, 1.0, 0.0},
       3,
       5.0,
       {0, 2, 5}},
      // Times 0, 1.25, 2.5, 3.75, 5: point 1 goes (1.875), then point 2 (4.375).
      {"0,2,1,5,0", bumpy_ts, bumpy, 3, 5.0, {0, 3, 4}},
      {"n_out 2", bumpy_ts, bumpy, 2, 5.0, {0, 4}},
      {"n_out 1 counts as 2", bumpy_ts, bumpy, 1, 5.0, {0, 4}},
      {"n_out 0 counts as 2", bumpy_ts, bumpy, 0, 5.0, {0, 4}},
      {"n_out = n", bumpy_ts, bumpy, 5, 5.0, {0, 1, 2, 3, 4}},
      {"n_out > n", bumpy_ts, bumpy, 1000, 5.0, {0, 1, 2, 3, 4}},
      {"n_out max",
       bumpy_ts,
       bumpy,
       std::numeric_limits<std::uint64_t>::max(),
       5.0,
       {0, 1, 2, 3, 4}},
      // Every area scales with the extent, so any extent that counts as 1.0
      // gives the same result; a zero or NaN extent taken literally would make
      // all areas equal and give 0, 2, 4.
      {"time_span 0", bumpy_ts, bumpy, 3, 0.0, {0, 3, 4}},
      {"time_span negative", bumpy_ts, bumpy, 3, -5.0, {0, 3, 4}},
      {"time_span NaN", bumpy_ts, bumpy, 3, kNaN, {0, 3, 4}},
      {"time_span 1e-3", bumpy_ts, bumpy, 3, 1e-3, {0, 3, 4}},
      // 2^62 + 0..4 convert to one double: every shifted time is 0, nothing
      // is scaled, and every area is 0, as for equal values.
      {"times collapse near 2^62", iota_ts(5, k2p62, 1), bumpy, 3, 5.0, {0, 2, 4}},
      // Areas that overflow: a point left with an infinite or NaN area is
      // not in the mask although it was never removed, so fewer points than
      // the budget remain. Here point 1 (area 5.6e307) is removed; points 3
      // and 2 (recomputed: 1.875e308 * 0.5) overflow.
      {"infinite area left out",
       iota_ts(5, 0, 1),
       {0.0, 1.5e308, -1.5e308, 1.5e308, 0.0},
       4,
       1.0,
       {0, 4}},
      // Point 2 (area 0) goes; point 1 is recomputed as inf - inf = NaN.
      {"NaN area left out",
       iota_ts(4, 0, 1),
       {-1.7e308, 1.7e308, 1.7e308, 1.7e308},
       3,
       1.0,
       {0, 3}},
      // Small series: everything kept, no arithmetic (NaN values are harmless).
      {"empty", {}, {}, 0, 1.0, {}},
      {"one point", {3}, {kNaN}, 0, 1.0, {0}},
      {"two points", {3, 4}, {kNaN, 1.0}, 1, kNaN, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeepMask mask = simplify_vw(c.ts, c.vs, c.n_out, c.time_span);
    EXPECT_EQ(mask.size(), c.ts.size());
    EXPECT_EQ(kept_indices(mask), c.kept);
  }
}

TEST(SimplifyVw, KeepsExactlyTheBudget) {
  testing::SeriesMaker maker(77);
  for (const testing::RandomSeries& s : maker.assortment(4, 300)) {
    const std::size_t n = s.timestamps.size();
    const double scale = testing::value_scale_of(s.values);
    for (std::uint64_t n_out : {std::size_t{0}, std::size_t{1}, std::size_t{2},
                                std::size_t{3}, n / 3, n - 1, n, n + 5}) {
      SCOPED_TRACE(s.kind + ", n = " + std::to_string(n) + ", n_out " +
                   std::to_string(n_out));
      const KeepMask mask = simplify_vw(s.timestamps, s.values, n_out, scale);
      ASSERT_EQ(mask.size(), n);
      EXPECT_TRUE(mask.test(0) && mask.test(n - 1));
      EXPECT_EQ(mask.count(),
                std::min<std::uint64_t>(n, std::max<std::uint64_t>(n_out, 2)));
    }
  }
}

}  // namespace
}  // namespace quorvel
