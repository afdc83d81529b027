// Clamped linear interpolation at one timestamp.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorvel {
namespace {

using testing::thrown_message;

using testing::kMax;
using testing::kMin;
using testing::kNaN;
constexpr std::int64_t k2p62 = std::int64_t{1} << 62;

TEST(InterpolateAt, TableOfCases) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    std::int64_t t;
    double expected;
  };
  const std::vector<std::int64_t> ts3 = {0, 10, 20};
  const std::vector<double> vs3 = {0.0, 1.0, 3.0};
  const std::vector<std::int64_t> ts4 = {0, 3, 7, 10};
  const std::vector<double> vs4 = {0.1, 0.7, -2.3, 5.0};
  const std::vector<std::int64_t> unordered = {0, 10, 5, 20};
  const std::vector<double> vs0123 = {0.0, 1.0, 2.0, 3.0};
  const std::vector<Case> cases = {
      {"one point, far before", {7}, {2.5}, kMin, 2.5},
      {"one point, on it", {7}, {2.5}, 7, 2.5},
      {"one point, far after", {7}, {2.5}, kMax, 2.5},
      {"before the first", ts3, vs3, -5, 0.0},
      {"most negative t", ts3, vs3, kMin, 0.0},
      {"on the first", ts3, vs3, 0, 0.0},
      {"first segment", ts3, vs3, 5, 0.5},
      {"interior timestamp", ts3, vs3, 10, 1.0},
      {"second segment", ts3, vs3, 15, 2.0},
      {"on the last", ts3, vs3, 20, 3.0},
      {"after the last", ts3, vs3, 25, 3.0},
      {"largest t", ts3, vs3, kMax, 3.0},
      {"interior value returned exactly (1)", ts4, vs4, 3, 0.7},
      {"interior value returned exactly (2)", ts4, vs4, 7, -2.3},
      {"first value unchanged", ts4, vs4, -1, 0.1},
      // From the segment ending at t = 10 the value would be 1 * (1 - 1e16) +
      // 1e16 = 0.
      {"interior value after a huge one", ts3, {1e16, 1.0, 5.0}, 10, 1.0},
      // Not ascending: the search still ends on a segment of positive length
      // that contains t.
      {"not ascending, segment 0-1", unordered, vs0123, 7, 0.7},
      {"not ascending, segment 2-3", unordered, vs0123, 12,
       7.0 / 15.0 * (3.0 - 2.0) + 2.0},
      // Differences are taken before conversion to double.
      {"near 2^62, quarter", {k2p62, k2p62 + 4}, {0.0, 1.0}, k2p62 + 1, 0.25},
      {"near 2^62, three quarters", {k2p62, k2p62 + 4}, {0.0, 1.0}, k2p62 + 3, 0.75},
      // Segments longer than 2^63 - 1 ns.
      {"full range, middle", {kMin, kMax}, {0.0, 1.0}, 0, 0.5},
      {"full range, quarter", {kMin, kMax}, {0.0, 1.0}, kMin + k2p62, 0.25},
      {"segment of 2^63", {kMin, 0, kMax}, {0.0, 1.0, 3.0}, -k2p62, 0.5},
      {"segment of 2^63 - 1", {kMin, 0, kMax}, {0.0, 1.0, 3.0}, k2p62, 2.0},
      // Values are not checked, and only the first n are read.
      {"NaN elsewhere", ts3, {kNaN, 1.0, 3.0}, 15, 2.0},
      {"longer values, last segment", {0, 10}, {0.0, 1.0, 99.0}, 5, 0.5},
      {"longer values, clamped", {0, 10}, {0.0, 1.0, 99.0}, 20, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interpolate_at(c.ts, c.vs, c.t), c.expected);
  }
}

TEST(InterpolateAt, Refusals) {
  for (const std::vector<double>& vs :
       {std::vector<double>{}, std::vector<double>{1.0, 2.0},
        std::vector<double>{kNaN}}) {
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] { interpolate_at({}, vs, 0); }),
              "quorvel: empty ts");
  }
  // Fewer values than timestamps: refused whatever t, never read past the end.
  const std::vector<std::int64_t> ts = {0, 10, 20};
  for (const std::vector<double>& vs :
       {std::vector<double>{}, std::vector<double>{0.0, 1.0}}) {
    for (std::int64_t t :
         {kMin, std::int64_t{0}, std::int64_t{5}, std::int64_t{15}, kMax}) {
      SCOPED_TRACE(std::to_string(vs.size()) + " values, t " + std::to_string(t));
      const std::string message =
          thrown_message<std::invalid_argument>([&] { interpolate_at(ts, vs, t); });
      EXPECT_TRUE(testing::starts_with_quorvel(message)) << message;
    }
  }
}

// At a sample's own time the result is that sample's value, even where the
// step to the next value overflows and the line through them is undefined.
TEST(InterpolateAt, ExactSampleNextToAnOverflowingStep) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::int64_t> ts = {0, 10, 20};
  const std::vector<double> to_inf = {0.0, 1.0, inf};
  const std::vector<double> opposite = {0.0, -1e308, 1e308};
  EXPECT_EQ(interpolate_at(ts, to_inf, 10), 1.0);
  EXPECT_EQ(interpolate_at(ts, opposite, 10), -1e308);
  EXPECT_EQ(interpolate_at(ts, to_inf, 15), inf);
}

}  // namespace
}  // namespace quorvel
