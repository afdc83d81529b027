// The bounded method (method code 3): the stream's measured error never
// exceeds the bound, the stream is an ordinary one that the decoder reads,
// and a bound that cannot be met is refused with the smallest one that can.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "compress/pipeline.hpp"
#include "series/exact.hpp"
#include "test_support.hpp"

namespace quorvel {
namespace {

using testing::Bytes;
using testing::concat;
using testing::stream_header;
using testing::thrown_message;

using testing::kMax;
using testing::kMin;
using testing::kNaN;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLargest = std::numeric_limits<double>::max();

std::vector<std::int64_t> steps_of_ten(std::size_t n) {
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i) ts[i] = 10 * static_cast<std::int64_t>(i);
  return ts;
}

double spread_of(const std::vector<double>& vs) {
  return *std::max_element(vs.begin(), vs.end()) -
         *std::min_element(vs.begin(), vs.end());
}

// Compresses with the bound and checks everything a caller relies on: the
// statistics describe the stream, the stream decodes into input timestamps
// (first and last included, in order), its max_error is the largest deviation
// of the input from the decoded curve as interpolate_at computes it, and that
// is within the bound. The variant without statistics writes the same bytes.
Bytes compress_within(const std::vector<std::int64_t>& ts,
                      const std::vector<double>& vs, double bound,
                      CompressStats* out = nullptr) {
  CompressStats stats;
  const Bytes stream = compress_series(ts, vs, kMethodBounded, 0, &stats, bound);
  EXPECT_EQ(compress_series(ts, vs, kMethodBounded, 0, nullptr, bound), stream);
  const std::size_t n = ts.size();
  EXPECT_EQ(stats.n_input, n);
  EXPECT_EQ(stats.bytes_raw, 16 * n);
  EXPECT_EQ(stats.bytes_compressed, stream.size());
  EXPECT_EQ(stats.ratio,
            static_cast<double>(16 * n) / static_cast<double>(stream.size()));
  EXPECT_GE(stats.quant_bits, 1);
  EXPECT_LE(stats.quant_bits, 32);
  EXPECT_EQ(stream[5], kMethodBounded);
  EXPECT_EQ(stream[6], stats.quant_bits);

  const Series decoded = decode_stream(stream.data(), stream.size());
  EXPECT_EQ(decoded.timestamps.size(), stats.n_kept);
  EXPECT_EQ(decoded.timestamps.front(), ts.front());
  EXPECT_EQ(decoded.timestamps.back(), ts.back());
  std::size_t i = 0;
  for (std::int64_t t : decoded.timestamps) {
    while (i < n && ts[i] != t) ++i;
    EXPECT_LT(i, n) << "decoded timestamp " << t << " is not an input timestamp";
    ++i;
  }
  for (double r : decoded.values) EXPECT_TRUE(std::isfinite(r));
  // max_error is the exact largest deviation rounded upward: at least the
  // rounded one, and every value is within the bound exactly.
  double max_error = 0.0;
  double rounded_max_error = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double r = interpolate_at(decoded.timestamps, decoded.values, ts[j]);
    max_error = std::max(max_error, detail::deviation_upward(vs[j], r));
    rounded_max_error = std::max(rounded_max_error, std::fabs(vs[j] - r));
    EXPECT_TRUE(detail::within_bound(vs[j], r, bound)) << "point " << j;
  }
  EXPECT_EQ(stats.max_error, max_error);
  EXPECT_GE(stats.max_error, rounded_max_error);
  EXPECT_LE(stats.max_error, bound);
  if (out != nullptr) *out = stats;
  return stream;
}

struct Refusal {
  double bound;     // as the message writes it
  double smallest;  // the smallest bound that can be met
};

// Parses "quorvel: max_error <E> cannot be met; the smallest bound that can
// is <S>" and checks that both numbers are written in their shortest exact
// form.
Refusal parse_refusal(const std::string& message) {
  static const std::regex pattern(
      "quorvel: max_error (\\S+) cannot be met; the smallest bound that can is (\\S+)");
  std::smatch match;
  if (!std::regex_match(message, match, pattern)) {
    ADD_FAILURE() << "not a refusal: " << message;
    return {kNaN, kNaN};
  }
  auto number = [](const std::string& text) {
    double x = kNaN;
    std::from_chars(text.data(), text.data() + text.size(), x);
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
    EXPECT_EQ(std::string(buffer, end), text) << "not the shortest form";
    return x;
  };
  return {number(match[1]), number(match[2])};
}

Refusal refusal_of(const std::vector<std::int64_t>& ts, const std::vector<double>& vs,
                   double bound) {
  CompressStats stats{7, 7, 7, 7, 7.0, 7.0, 7};
  const std::string message = thrown_message<std::invalid_argument>(
      [&] { compress_series(ts, vs, kMethodBounded, 0, &stats, bound); });
  EXPECT_EQ(stats.n_input, 7u) << "a refused call must not touch the statistics";
  EXPECT_EQ(stats.max_error, 7.0);
  return parse_refusal(message);
}

TEST(CompressBounded, ExactStreams) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    double bound;
    Bytes stream;
  };
  // One point, whatever the bound: the single-point stream with method 3.
  const Bytes single = concat(stream_header(3, 1, 2.5, 0.0, 1, 1), {0x00, 0x05});
  // Equal values: the two ends at code 0 reproduce every value.
  const Bytes flat =
      concat(stream_header(3, 1, 3.25, 0.0, 2, 10), {0x00, 0x00, 0x00, 0x5A});
  // Values 0 and 1 at a bound of 0.5: the one-bit grid is the narrowest
  // whose step fits twice the bound, and its codes 0 and 1 are both values.
  const Bytes two =
      concat(stream_header(3, 1, 0.0, 1.0, 2, 2), {0x00, 0x02, 0x00, 0x0A});
  const std::vector<Case> cases = {
      {"single point, bound 0", {5}, {2.5}, 0.0, single},
      {"single point, bound infinite", {5}, {2.5}, kInf, single},
      {"equal values, bound 0", steps_of_ten(10), std::vector<double>(10, 3.25), 0.0,
       flat},
      {"equal values, bound 1", steps_of_ten(10), std::vector<double>(10, 3.25), 1.0,
       flat},
      {"two points, bound 0.5", {0, 10}, {0.0, 1.0}, 0.5, two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompressStats stats;
    EXPECT_EQ(compress_within(c.ts, c.vs, c.bound, &stats), c.stream);
    EXPECT_EQ(stats.max_error, 0.0);
  }
  // Values that some grid holds exactly are met at a bound of 0: 0 and 1 by
  // every width, 1/3 by two bits (code 1 decodes to 1.0 / 3).
  for (const std::vector<double>& vs :
       {std::vector<double>{0.0, 1.0}, std::vector<double>{0.0, 1.0, 1.0 / 3}}) {
    CompressStats stats;
    compress_within(steps_of_ten(vs.size()), vs, 0.0, &stats);
    EXPECT_EQ(stats.max_error, 0.0);
    EXPECT_EQ(stats.n_kept, vs.size());
  }
}

// Series whose fewest kept points follow from their shape alone: a straight
// line needs its two ends; a step of 10 at a bound of 1 needs the four points
// around and at its ends, since a segment steep enough for the step cannot
// also stay within 1 of a flat stretch of two points or more.
TEST(CompressBounded, KeepsTheFewestPointsOnSimpleShapes) {
  struct Case {
    const char* name;
    std::vector<double> vs;  // at timestamps 0, 10, 20, ...
    double bound;
    std::uint64_t n_kept;
  };
  std::vector<double> line(101);
  std::vector<double> step(100);
  std::vector<double> tilted(1001);
  for (std::size_t i = 0; i < line.size(); ++i) line[i] = static_cast<double>(i);
  for (std::size_t i = 0; i < step.size(); ++i) step[i] = i < 50 ? 0.0 : 10.0;
  // Large values whose own rounding is a sizeable part of the bound.
  for (std::size_t i = 0; i < tilted.size(); ++i)
    tilted[i] = 1e15 + 0.125 * static_cast<double>(i);
  const std::vector<Case> cases = {
      {"line, bound 0.5", line, 0.5, 2},
      {"line, bound 0.01", line, 0.01, 2},
      {"step, bound 1", step, 1.0, 4},
      {"step, bound 4.9", step, 4.9, 4},
      {"line at 1e15, bound 0.25", tilted, 0.25, 2},
      {"step, infinite bound", step, kInf, 2},
      {"step, bound of its whole spread", step, 10.0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompressStats stats;
    compress_within(steps_of_ten(c.vs.size()), c.vs, c.bound, &stats);
    EXPECT_EQ(stats.n_kept, c.n_kept);
  }
}

// Random series of every kind, at bounds from the finest to infinite: each
// stream meets its bound exactly, is the same on every call, and gets no
// larger as the bound grows tenfold (the usual case, not a promise, so only
// over the whole assortment).
TEST(CompressBounded, RandomSeriesMeetEveryBound) {
  testing::SeriesMaker maker(2024);
  std::size_t shrinking = 0;
  std::size_t pairs = 0;
  for (const testing::RandomSeries& s : maker.assortment(4, 400)) {
    const double spread = spread_of(s.values);
    std::size_t previous = 0;
    for (double fraction : {1e-4, 1e-3, 1e-2, 1e-1, 1.0}) {
      SCOPED_TRACE(s.kind + ", n = " + std::to_string(s.values.size()) + ", bound " +
                   std::to_string(fraction) + " of the spread");
      const Bytes stream = compress_within(s.timestamps, s.values, fraction * spread);
      if (previous != 0) {
        ++pairs;
        shrinking += stream.size() <= previous;
      }
      previous = stream.size();
    }
    SCOPED_TRACE(s.kind);
    CompressStats stats;
    compress_within(s.timestamps, s.values, kInf, &stats);
    EXPECT_EQ(stats.n_kept, 2u);
    EXPECT_EQ(stats.quant_bits, 1);
  }
  EXPECT_GE(shrinking, pairs * 9 / 10);
}

TEST(CompressBounded, RefusesNegativeAndNaNBounds) {
  const std::vector<std::int64_t> ts = {0, 10, 20};
  const std::vector<double> vs = {0.0, 1.0, 0.0};
  struct Case {
    double bound;
    std::string message;
  };
  const std::vector<Case> cases = {
      {-1.0, "quorvel: max_error -1 is negative"},
      {-5e-324, "quorvel: max_error -5e-324 is negative"},
      {-kInf, "quorvel: max_error -inf is negative"},
      {kNaN, "quorvel: max_error is NaN"},
      {-kNaN, "quorvel: max_error is NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CompressStats stats{7, 7, 7, 7, 7.0, 7.0, 7};
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { compress_series(ts, vs, kMethodBounded, 0, &stats, c.bound); }),
              c.message);
    EXPECT_EQ(stats.n_input, 7u);
  }
  // Negative zero is zero; these values lie on the one-bit grid.
  compress_within(ts, vs, -0.0);
  // The series is validated before the bound is looked at.
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
              compress_series(std::vector<std::int64_t>{0, 0},
                              std::vector<double>{1, 2}, kMethodBounded, 0, nullptr,
                              kNaN);
            }),
            "quorvel: timestamps not strictly increasing at index 1");
}

// A bound below the smallest that can be met is refused, naming it; that
// smallest bound itself succeeds, and the next smaller double fails again.
TEST(CompressBounded, SmallestBoundIsExact) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    double bound;
  };
  testing::SeriesMaker maker(7);
  const testing::RandomSeries walk = maker.random_walk(300);
  std::vector<double> around_a_million(200);
  for (std::size_t i = 0; i < around_a_million.size(); ++i)
    around_a_million[i] = 1e6 + 10 * std::sin(static_cast<double>(i));
  const std::vector<Case> cases = {
      {"a tenth", {0, 10, 20}, {0.0, 1.0, 0.1}, 0.0},
      {"random walk, bound 0", walk.timestamps, walk.values, 0.0},
      {"random walk, bound 1e-12", walk.timestamps, walk.values, 1e-12},
      {"near a million, bound 0", steps_of_ten(200), around_a_million, 0.0},
      {"near a million, bound 1e-12", steps_of_ten(200), around_a_million, 1e-12},
      {"subnormal spread", {0, 10, 20}, {0.0, 5e-324, 1e-323}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Refusal refusal = refusal_of(c.ts, c.vs, c.bound);
    EXPECT_EQ(refusal.bound, c.bound);
    const double smallest = refusal.smallest;
    EXPECT_GT(smallest, c.bound);
    // Half a step of 32-bit codes over the spread, give or take rounding.
    EXPECT_LE(smallest, spread_of(c.vs) / 8589934590.0 * 1.5 + 1e-9);
    CompressStats stats;
    compress_within(c.ts, c.vs, smallest, &stats);
    EXPECT_EQ(refusal_of(c.ts, c.vs, std::nextafter(smallest, 0.0)).smallest, smallest);
    // Every larger bound is met too.
    for (double factor : {1.0 + 1e-15, 1.5, 4.0, 1e3}) {
      SCOPED_TRACE(factor);
      compress_within(c.ts, c.vs, smallest * factor);
    }
  }
}

// A rounded subtraction passes 1e-30 - (-1.0) as 1.0: the bound of 1.0 must
// not let t = 0 decode as -1.0 (an exact error of 1 + 1e-30). And at the
// smallest bound the method names for series that mix tiny and unit values,
// every deviation is within it exactly.
TEST(CompressBounded, TheBoundHoldsExactlyAtTheSmallestBound) {
  const std::vector<std::int64_t> ts = {0, 1, 2};
  const std::vector<double> vs = {1e-30, -1.0, 1.0};
  for (double bound : {1.0, detail::bound_from_share(0.5, -1.0, 1.0)}) {
    SCOPED_TRACE(bound);
    CompressStats stats;
    try {
      compress_series(ts, vs, kMethodBounded, 0, &stats, bound);
    } catch (const std::invalid_argument& e) {
      EXPECT_GT(parse_refusal(e.what()).smallest, bound);
      continue;
    }
    compress_within(ts, vs, bound, &stats);
    EXPECT_LE(stats.max_error, bound);
  }

  std::mt19937_64 random(28);
  std::uniform_int_distribution<int> pick(0, 5);
  const double choices[] = {1e-30, -1.0, 1.0, 0.5, -1e-300, 3.0000000000000004};
  std::size_t met = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 2 + static_cast<std::size_t>(trial % 7);
    std::vector<std::int64_t> times(n);
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) {
      times[i] = static_cast<std::int64_t>(i) * 3 + (trial % 3);
      values[i] = choices[pick(random)];
    }
    if (spread_of(values) == 0) continue;
    SCOPED_TRACE("trial " + std::to_string(trial));
    double smallest = 0.0;
    try {
      compress_series(times, values, kMethodBounded, 0, nullptr, 0.0);
    } catch (const std::invalid_argument& e) {
      smallest = parse_refusal(e.what()).smallest;
    }
    CompressStats stats;
    compress_within(times, values, smallest, &stats);
    EXPECT_LE(stats.max_error, smallest);
    ++met;
  }
  EXPECT_GT(met, 300u);
}

// Bounds within a few units in the last place of the values: the lines'
// rounding is then a large share of the bound, and every segment must still
// be measured within it, or the bound refused consistently.
TEST(CompressBounded, BoundsNearTheValuesRounding) {
  testing::SeriesMaker maker(31);
  std::vector<testing::RandomSeries> all = maker.assortment(2, 300);
  for (testing::RandomSeries& s : all) {
    for (double& v : s.values) v = 1e12 + v * 1e-3;
  }
  for (const testing::RandomSeries& s : all) {
    const double ulp = std::nextafter(1e12, kInf) - 1e12;
    for (double units : {0.5, 1.0, 2.0, 3.0, 8.0, 64.0, 1024.0}) {
      SCOPED_TRACE(s.kind + ", " + std::to_string(units) + " units");
      const double bound = units * ulp;
      CompressStats stats;
      try {
        compress_series(s.timestamps, s.values, kMethodBounded, 0, &stats, bound);
      } catch (const std::invalid_argument& e) {
        EXPECT_GT(parse_refusal(e.what()).smallest, bound);
        continue;
      }
      compress_within(s.timestamps, s.values, bound);
    }
  }
}

// Values at the ends of the double range and timestamps at the ends of int64.
TEST(CompressBounded, ExtremeValuesAndTimes) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    double bound;
  };
  const double big = kLargest / 2;
  const std::vector<Case> cases = {
      {"int64 ends", {kMin, 0, kMax}, {0.0, 5.0, 10.0}, 0.5},
      {"int64 ends, bound 0", {kMin, 0, kMax}, {0.0, 5.0, 10.0}, 0.0},
      {"int64 ends, sharp peak", {kMin, kMin + 1, kMax}, {0.0, 1e300, -1e300}, 1e290},
      {"half the largest double, both signs",
       {0, 1, 2, 3},
       {big, -big, 0.0, big},
       big / 100},
      {"largest double and zero", {0, 1, 2}, {kLargest, 0.0, kLargest}, kInf},
      {"subnormal values", {0, 1, 2, 3}, {5e-324, 0.0, 1e-323, -5e-324}, 5e-324},
      {"tiny spread on large values",
       {0, 1, 2},
       {1e300, std::nextafter(1e300, kInf), 1e300},
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompressStats stats;
    try {
      compress_series(c.ts, c.vs, kMethodBounded, 0, &stats, c.bound);
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      if (message != "quorvel: value spread too large to store") {
        EXPECT_GT(parse_refusal(message).smallest, c.bound) << message;
      }
      continue;
    }
    compress_within(c.ts, c.vs, c.bound);
  }
  // A spread that overflows is refused as for every method.
  EXPECT_EQ(thrown_message<std::invalid_argument>([] {
              compress_series(std::vector<std::int64_t>{0, 1},
                              std::vector<double>{-kLargest, kLargest}, kMethodBounded,
                              0, nullptr, kInf);
            }),
            "quorvel: value spread too large to store");
}

// Coarse codes over a spread near the largest double decode the top code as
// infinity, and the curve beside it as NaN (0 times an infinite difference),
// which the error measurement cannot see: no such stream may be returned.
TEST(CompressBounded, NoCodeDecodesToInfinity) {
  const std::vector<std::int64_t> ts = {0, 4, 10, 18, 19, 21, 22};
  const std::vector<double> vs = {
      1.0, kLargest, 2.2250738585072014e-308, -0.0, 0.0, 2.2250738585072014e-308, 0.0};
  for (int k = 0; k < 64; ++k) {
    const double bound = std::ldexp(kLargest, -k);
    SCOPED_TRACE(bound);
    try {
      compress_series(ts, vs, kMethodBounded, 0, nullptr, bound);
    } catch (const std::invalid_argument& e) {
      EXPECT_GT(parse_refusal(e.what()).smallest, bound) << e.what();
      continue;
    }
    compress_within(ts, vs, bound);
  }
}

// Lines searched within more than the bound miss it by construction: the
// streams that come back must still meet it, through the exact checks of each
// segment, shortened segments, single steps, and keeping every point.
TEST(CompressBounded, WiderSearchStillMeetsTheBound) {
  testing::SeriesMaker maker(77);
  for (const testing::RandomSeries& s : maker.assortment(2, 300)) {
    const double lowest = *std::min_element(s.values.begin(), s.values.end());
    const double highest = *std::max_element(s.values.begin(), s.values.end());
    for (double fraction : {1e-3, 1e-2, 1e-1}) {
      const double bound = fraction * (highest - lowest);
      for (double widening : {1.0, 1.5, 4.0, 1e6}) {
        SCOPED_TRACE(s.kind + ", bound " + std::to_string(fraction) +
                     " of the spread, searched within " + std::to_string(widening) +
                     " times it");
        const detail::BoundedStream result = detail::compress_bounded(
            s.timestamps, s.values, bound, lowest, highest, {}, bound * widening);
        EXPECT_LE(result.max_error, bound);
        const Series decoded =
            decode_stream(result.stream.data(), result.stream.size());
        EXPECT_EQ(decoded.timestamps.size(), result.n_kept);
        double max_error = 0.0;
        for (std::size_t i = 0; i < s.values.size(); ++i) {
          const double r =
              interpolate_at(decoded.timestamps, decoded.values, s.timestamps[i]);
          max_error = std::max(max_error, std::fabs(s.values[i] - r));
        }
        EXPECT_EQ(result.max_error, max_error);
      }
    }
  }
}

// Long series rank the grid widths on their first points and build one in
// full; the bound holds all the same, on a series whose character changes
// after that prefix (a slow sine, then a noisy walk).
TEST(CompressBounded, LongSeriesMeetTheBound) {
  testing::SeriesMaker maker(11);
  const std::size_t n = 200000;
  const std::vector<std::int64_t> ts = maker.timestamps(n, -7);
  std::vector<double> vs(n);
  double walk = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    walk += maker.uniform() - 0.5;
    vs[i] = i < n / 2 ? 100.0 * std::sin(static_cast<double>(i) * 1e-4) : walk;
  }
  for (double fraction : {1e-3, 1e-2}) {
    SCOPED_TRACE(fraction);
    CompressStats stats;
    compress_within(ts, vs, fraction * spread_of(vs), &stats);
    EXPECT_LT(stats.n_kept, n / 4);
  }
}

// The method is chosen by the low byte of `method`, like the others, and
// n_out plays no part.
TEST(CompressBounded, SelectedByTheLowByteIgnoringNOut) {
  testing::SeriesMaker maker(5);
  const testing::RandomSeries s = maker.noisy_sine(500);
  const Bytes reference = compress_within(s.timestamps, s.values, 2.0);
  for (int method : {0x103, 0x7FFFFF03}) {
    for (std::uint64_t n_out :
         {std::uint64_t{0}, std::uint64_t{3}, ~std::uint64_t{0}}) {
      EXPECT_EQ(compress_series(s.timestamps, s.values, method, n_out, nullptr, 2.0),
                reference);
    }
  }
}

}  // namespace
}  // namespace quorvel
