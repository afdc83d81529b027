// Ramer-Douglas-Peucker kernel: time rescaling, distance to the chord segment,
// ties, degenerate tolerances and sizes, and monotonicity in the tolerance.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "simplify/rdp_kernel.hpp"
#include "test_support.hpp"

namespace quorvel {
namespace {

using testing::kept_indices;

using testing::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t k2p62 = std::int64_t{1} << 62;

struct Case {
  const char* name;
  std::vector<std::int64_t> ts;
  std::vector<double> vs;
  double time_span;
  double epsilon;
  std::vector<std::size_t> kept;
};

TEST(SimplifyRdp, TableOfCases) {
  // Middle-point distances quoted below are in the working plane: times
  // shifted to 0 and scaled to extent time_span, values unchanged.
  const std::vector<Case> cases = {
      // Sizes: no arithmetic below three points, whatever the numbers.
      {"empty", {}, {}, 1.0, 0.0, {}},
      {"one point", {42}, {kNaN}, 1.0, kNaN, {0}},
      {"two points", {0, 1}, {kNaN, kInf}, kNaN, 1e300, {0, 1}},
      // Horizontal chord: distance 3 whatever the time scale.
      {"distance 3 above 2.9", {0, 5, 10}, {0.0, 3.0, 0.0}, 10.0, 2.9, {0, 1, 2}},
      {"distance 3 not above 3", {0, 5, 10}, {0.0, 3.0, 0.0}, 10.0, 3.0, {0, 2}},
      {"on the chord at epsilon 0", {0, 5, 10}, {0.0, 1.0, 2.0}, 10.0, 0.0, {0, 2}},
      {"values beyond n are not read",
       {0, 5, 10},
       {0.0, 3.0, 0.0, 1e300},
       10.0,
       2.9,
       {0, 1, 2}},
      // Diagonal chord (0,0)-(10,10), middle point at working time x and value
      // 0: distance x / sqrt(2).
      {"0,5,10 -> 0,5,10: 3.54 kept",
       {0, 5, 10},
       {0.0, 0.0, 10.0},
       10.0,
       3.5,
       {0, 1, 2}},
      {"0,5,10 -> 0,5,10: 3.54 dropped",
       {0, 5, 10},
       {0.0, 0.0, 10.0},
       10.0,
       3.6,
       {0, 2}},
      {"100,150,300 -> 0,2.5,10: 1.77 kept",
       {100, 150, 300},
       {0.0, 0.0, 10.0},
       10.0,
       1.7,
       {0, 1, 2}},
      {"100,150,300 -> 0,2.5,10: 1.77 dropped",
       {100, 150, 300},
       {0.0, 0.0, 10.0},
       10.0,
       1.8,
       {0, 2}},
      // A time_span the pipeline never passes. Not above 0 (or NaN): the
      // absolute times 100, 150, 300 stay, and the distance is 500 / sqrt(40100)
      // = 2.497 (a rescale to extent 1 would give 0.25, to 10 give 1.77).
      {"time_span 0 keeps absolute times",
       {100, 150, 300},
       {0.0, 0.0, 10.0},
       0.0,
       2.4,
       {0, 1, 2}},
      {"time_span 0, 2.497 dropped",
       {100, 150, 300},
       {0.0, 0.0, 10.0},
       0.0,
       2.6,
       {0, 2}},
      {"time_span -1 keeps absolute times",
       {100, 150, 300},
       {0.0, 0.0, 10.0},
       -1.0,
       2.4,
       {0, 1, 2}},
      {"time_span NaN keeps absolute times",
       {100, 150, 300},
       {0.0, 0.0, 10.0},
       kNaN,
       2.4,
       {0, 1, 2}},
      // Extent 0.5: times 0, 0.125, 0.5, distance 1.25 / sqrt(100.25) = 0.1248.
      {"time_span 0.5 kept", {100, 150, 300}, {0.0, 0.0, 10.0}, 0.5, 0.12, {0, 1, 2}},
      {"time_span 0.5 dropped", {100, 150, 300}, {0.0, 0.0, 10.0}, 0.5, 0.13, {0, 2}},
      // An infinite extent makes working time 0 * inf = NaN: every distance is
      // NaN and never wins, so best stays 0.0 at the first interior point.
      {"time_span inf, epsilon 0", {0, 5, 10}, {0.0, 3.0, 0.0}, kInf, 0.0, {0, 2}},
      {"time_span inf, epsilon -1", {0, 5, 10}, {0.0, 3.0, 0.0}, kInf, -1.0, {0, 1, 2}},
      // Timestamps 2^62 + 0, 1, 2 convert to one double: span 0, no rescale,
      // a vertical outer chord (dt = 0).
      {"2^62: inside a vertical chord",
       {k2p62, k2p62 + 1, k2p62 + 2},
       {0.0, 3.0, 4.0},
       10.0,
       0.0,
       {0, 2}},
      {"2^62: past its end by 1, kept",
       {k2p62, k2p62 + 1, k2p62 + 2},
       {0.0, 5.0, 4.0},
       10.0,
       0.9,
       {0, 1, 2}},
      {"2^62: past its end by 1, dropped",
       {k2p62, k2p62 + 1, k2p62 + 2},
       {0.0, 5.0, 4.0},
       10.0,
       1.0,
       {0, 2}},
      {"2^62: zero-length chord, kept",
       {k2p62, k2p62 + 1, k2p62 + 2},
       {0.0, 5.0, 0.0},
       10.0,
       4.9,
       {0, 1, 2}},
      {"2^62: zero-length chord, dropped",
       {k2p62, k2p62 + 1, k2p62 + 2},
       {0.0, 5.0, 0.0},
       10.0,
       5.0,
       {0, 2}},
      // Projection before the first end: distance sqrt(401) = 20.02 to that
      // end, not 14.85 to the line.
      {"segment, not line (before start)",
       {0, 1, 10},
       {0.0, -20.0, 10.0},
       10.0,
       15.0,
       {0, 1, 2}},
      {"segment, not line (before start), 20.1",
       {0, 1, 10},
       {0.0, -20.0, 10.0},
       10.0,
       20.1,
       {0, 2}},
      {"segment, not line (past end)",
       {0, 9, 10},
       {0.0, 30.0, 10.0},
       10.0,
       15.0,
       {0, 1, 2}},
      {"segment, not line (past end), 20.1",
       {0, 9, 10},
       {0.0, 30.0, 10.0},
       10.0,
       20.1,
       {0, 2}},
      // Points 1 and 2 both at distance 5: the lower index wins.
      {"tie goes to the lowest index",
       {0, 1, 2, 3},
       {0.0, 5.0, 5.0, 0.0},
       3.0,
       4.0,
       {0, 1, 3}},
      // A negative tolerance keeps every point, a NaN one none inside.
      {"negative epsilon, flat series",
       {0, 1, 2, 3, 4, 5},
       std::vector<double>(6, 2.0),
       1.0,
       -1e-300,
       {0, 1, 2, 3, 4, 5}},
      {"NaN epsilon",
       {0, 1, 2, 3, 4, 5},
       {0.0, 9.0, -9.0, 9.0, -9.0, 0.0},
       5.0,
       kNaN,
       {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeepMask mask = simplify_rdp(c.ts, c.vs, c.epsilon, c.time_span);
    EXPECT_EQ(mask.size(), c.ts.size());
    EXPECT_EQ(kept_indices(mask), c.kept);
  }
}

// Distance of (x, y) to the segment (x0, y0)-(x1, y1).
double segment_distance(double x, double y, double x0, double y0, double x1,
                        double y1) {
  const double dx = x1 - x0;
  const double dy = y1 - y0;
  const double l2 = dx * dx + dy * dy;
  double u = l2 == 0 ? 0.0 : ((x - x0) * dx + (y - y0) * dy) / l2;
  u = std::clamp(u, 0.0, 1.0);
  return std::hypot(x - (x0 + u * dx), y - (y0 + u * dy));
}

// A smaller tolerance keeps a superset; and between two consecutive kept
// points every dropped point lies within the tolerance of their chord segment.
TEST(SimplifyRdp, NestedMasksAndDroppedPointsWithinTolerance) {
  testing::SeriesMaker maker(2024);
  for (const testing::RandomSeries& s : maker.assortment(3, 400)) {
    SCOPED_TRACE(s.kind + ", n = " + std::to_string(s.timestamps.size()));
    const std::size_t n = s.timestamps.size();
    const double scale = testing::value_scale_of(s.values);
    std::vector<double> t(n);
    const auto t0 = static_cast<double>(s.timestamps[0]);
    const double factor = scale / (static_cast<double>(s.timestamps[n - 1]) - t0);
    for (std::size_t i = 0; i < n; ++i)
      t[i] = (static_cast<double>(s.timestamps[i]) - t0) * factor;

    KeepMask previous(n, true);
    for (double fraction : {0.0, 1e-6, 1e-3, 0.01, 0.05, 0.2, 0.5, 1.0, 2.0}) {
      const double epsilon = fraction * scale;
      const KeepMask mask = simplify_rdp(s.timestamps, s.values, epsilon, scale);
      ASSERT_EQ(mask.size(), n);
      ASSERT_TRUE(mask.test(0) && mask.test(n - 1));
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_TRUE(!mask.test(i) || previous.test(i))
            << "epsilon " << epsilon << " i " << i;
      const std::vector<std::size_t> kept = kept_indices(mask);
      for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
        const std::size_t a = kept[k];
        const std::size_t b = kept[k + 1];
        for (std::size_t j = a + 1; j < b; ++j) {
          const double d =
              segment_distance(t[j], s.values[j], t[a], s.values[a], t[b], s.values[b]);
          EXPECT_LE(d, epsilon * (1 + 1e-9) + 1e-12)
              << "epsilon " << epsilon << " j " << j;
        }
      }
      previous = mask;
    }
  }
}

// RDP as a plain recursion over the scan written out once more, for the cases
// where the kernel answers without scanning.
void plain_rdp(const std::vector<double>& t, const std::vector<double>& v,
               std::size_t first, std::size_t last, double epsilon, KeepMask& mask) {
  if (first + 1 >= last) return;
  const double x0 = t[first], y0 = v[first];
  const double dt = t[last] - x0, dv = v[last] - y0;
  const double l2 = dt * dt + dv * dv;
  double best = 0.0;
  std::size_t best_index = first + 1;
  for (std::size_t j = first + 1; j < last; ++j) {
    double d;
    if (l2 == 0) {
      d = std::sqrt((t[j] - x0) * (t[j] - x0) + (v[j] - y0) * (v[j] - y0));
    } else {
      double u = ((v[j] - y0) * dv + (t[j] - x0) * dt) / l2;
      if (u < 0) u = 0;
      if (u > 1.0) u = 1.0;
      const double px = dt * u + x0, py = u * dv + y0;
      d = std::sqrt((t[j] - px) * (t[j] - px) + (v[j] - py) * (v[j] - py));
    }
    if (d > best) {
      best = d;
      best_index = j;
    }
  }
  if (best > epsilon) {
    mask.set(best_index);
    plain_rdp(t, v, first, best_index, epsilon, mask);
    plain_rdp(t, v, best_index, last, epsilon, mask);
  }
}

// A negative tolerance keeps every point without a scan; the scan agrees, also
// where distances overflow to infinity or NaN.
TEST(SimplifyRdp, NegativeToleranceKeepsEveryPoint) {
  testing::SeriesMaker maker(77);
  std::vector<testing::RandomSeries> series = maker.assortment(2, 300);
  testing::RandomSeries huge{"huge", {0, 1, 2, 3, 4, 5}, {}};
  huge.values = {-8e307, 8e307, -8e307, 8e307, 0.0, 8e307};
  series.push_back(huge);
  testing::RandomSeries flat{"flat", {0, 1, 2, 3}, {1.0, 1.0, 1.0, 1.0}};
  series.push_back(flat);
  for (const testing::RandomSeries& s : series) {
    SCOPED_TRACE(s.kind);
    const std::size_t n = s.timestamps.size();
    const double scale = testing::value_scale_of(s.values);
    const std::vector<double> t = detail::rdp_working_times(s.timestamps, scale);
    for (double epsilon : {-1e-300, -1.0, -std::numeric_limits<double>::infinity()}) {
      KeepMask expected(n);
      expected.set(0);
      expected.set(n - 1);
      plain_rdp(t, s.values, 0, n - 1, epsilon, expected);
      EXPECT_EQ(expected, KeepMask(n, true));
      EXPECT_EQ(simplify_rdp(s.timestamps, s.values, epsilon, scale), expected);
    }
  }
}

}  // namespace
}  // namespace quorvel
