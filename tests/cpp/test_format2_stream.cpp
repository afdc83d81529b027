// Format 2 streams as a whole: the bound held exactly at every input time in
// every value mode and predictor, the simplifiers' streams equal to format
// 1's, time ranges against full decoding, damaged and truncated streams, and
// golden streams that must keep decoding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "format2/values.hpp"
#include "format2_support.hpp"
#include "test_support.hpp"

namespace quorvel {
namespace {

using detail::f2::ValueMode;
using testing::block_modes;
using testing::bounded_within;
using testing::Bytes;
using testing::thrown_message;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLargest = std::numeric_limits<double>::max();

// Times start at 1.7e18, so n * step has to stay below about 7.5e18 or the sum passes the int64
// limit of about 9.22e18. The 20000 points used here at the default step add only 2e13.
std::vector<std::int64_t> regular(std::size_t n, std::int64_t step = 1'000'000'000) {
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i)
    ts[i] = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * step;
  return ts;
}

// Needs at least one value, since vs[0] seeds both extremes. The result can overflow to infinity
// when the extremes lie further apart than the largest double.
double spread_of(const std::vector<double>& vs) {
  double lo = vs[0], hi = vs[0];
  for (double v : vs) {
    lo = std::fmin(lo, v);
    hi = std::fmax(hi, v);
  }
  return hi - lo;
}

struct ValueCase {
  std::string name;
  std::vector<std::int64_t> ts;
  std::vector<double> vs;
  std::vector<double> bounds;
};

std::vector<ValueCase> value_cases() {
  testing::SeriesMaker maker(2);
  std::vector<ValueCase> cases;
  for (const testing::RandomSeries& s : maker.assortment(2, 3000)) {
    const double spread = spread_of(s.values);
    // The bounds run from no loss at all, through a billionth of the range, up to the whole range
    // and infinity, so each kind of series meets both tight and trivial bounds.
    cases.push_back(
        {s.kind,
         s.timestamps,
         s.values,
         {0.0, spread * 1e-9, spread * 0.005, spread * 0.05, spread, kInf}});
  }
  // The maker is captured by reference, so these calls share its state with the assortment above,
  // and reordering them can change the data. The spread is measured after scaling, which keeps the
  // bounds in proportion to the scaled values.
  auto scaled = [&](const char* name, double scale, double offset) {
    const testing::RandomSeries walk = maker.random_walk(2000);
    std::vector<double> vs = walk.values;
    for (double& v : vs) v = v * scale + offset;
    const double spread = spread_of(vs);
    cases.push_back({name, walk.timestamps, vs, {0.0, spread * 0.01, spread * 0.3}});
  };
  scaled("tiny", 1e-300, 0.0);
  // The scale is the smallest positive double, so each product rounds to a whole multiple of it.
  // The bounds round the same way, which leaves no finer fractions to work with.
  scaled("subnormal", 4.9406564584124654e-324, 0.0);
  scaled("huge", 1e300, 0.0);
  // Near 1e12 neighbouring doubles are 2^-13, about 0.00012, apart. A walk scaled by 1e-3
  // therefore has only about eight representable steps for each unit of the original walk.
  scaled("far from zero", 1e-3, 1e12);  // bounds near the values' resolution
  // Runs of 50 values alternate between -5 and 5, starting with -5. A bound of 5.0 is exactly half
  // the jump, so the constant 0 just fits everywhere, while 4.9 falls just short of that.
  std::vector<double> step_like(3000);
  for (std::size_t i = 0; i < step_like.size(); ++i)
    step_like[i] = (i / 50) % 2 ? 5.0 : -5.0;
  cases.push_back(
      {"square wave", regular(3000), step_like, {0.0, 0.1, 4.9, 5.0, 10.0}});
  // One value differs by 0.25 from 999 equal ones. At bound 0.125 the constant 7.375 touches both
  // limits exactly, and all these numbers are exact in binary, so no rounding blurs the edge.
  std::vector<double> tied(1000, 7.25);
  tied[500] = 7.5;
  cases.push_back({"tied but one", regular(1000), tied, {0.0, 0.125, 0.25}});
  cases.push_back(
      {"constant", regular(100), std::vector<double>(100, -3.0), {0.0, 1.0}});
  // The spread is the largest finite double and no more. The zero matters: with a large negative
  // value in its place the difference would overflow, which is one of the inputs listed as bad in
  // RefusesWhatFormatOneRefuses.
  cases.push_back({"extremes",
                   regular(4),
                   {kLargest, kLargest / 2, kLargest, 0.0},
                   {0.0, kLargest / 4, kLargest, kInf}});
  cases.push_back(
      {"negative extremes", regular(3), {-kLargest, -kLargest, 0.0}, {0.0, 1e300}});
  // The distance from 1e-30 to -1.0 is slightly more than 1, but a double subtraction rounds it to
  // exactly 1.0. At bound 1.0 a check by plain subtraction would accept a value that is really
  // outside, so the comparison has to be exact.
  cases.push_back({"issue 28", {0, 1, 2}, {1e-30, -1.0, 1.0}, {0.0, 1.0, 0.5, 2.0}});
  cases.push_back({"one point", {42}, {3.5}, {0.0, 1.0, kInf}});
  // The times straddle zero, so negative timestamps are covered too. The values are 2 apart, which
  // makes 1.0 the smallest bound that a single constant, 0, can meet.
  cases.push_back({"two points", {-5, 5}, {1.0, -1.0}, {0.0, 0.5, 1.0, 2.0}});
  return cases;
}

TEST(Format2Stream, TheBoundHoldsExactlyAtEveryInputTime) {
  for (const ValueCase& c : value_cases()) {
    for (double bound : c.bounds) {
      SCOPED_TRACE(c.name + ", bound " + std::to_string(bound));
      CompressStats stats;
      bounded_within(c.ts, c.vs, bound, &stats);
      // The curve may spend at most one point per input point, even at bound 0.
      EXPECT_LE(stats.n_kept, c.ts.size());
    }
  }
}

// Each value mode, where the data calls for it.
TEST(Format2Stream, ValueModes) {
  testing::SeriesMaker maker(5);
  const testing::RandomSeries walk = maker.random_walk(5000);
  // One wave spans about 6283 samples, so 20000 samples hold a little over three waves. At a bound
  // of 0.02 a few curve points can stand for long stretches, which is what calls for the sparse
  // mode.
  std::vector<double> smooth(20000);
  for (std::size_t i = 0; i < smooth.size(); ++i)
    smooth[i] = std::sin(static_cast<double>(i) * 1e-3);
  struct Case {
    const char* name;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    double bound;
    ValueMode mode;
  };
  // The constant has bound 0 as the first walk does, yet expects flat rather than exact: equal
  // values need no lossless coding. An infinite bound gives flat for the opposite reason, as any
  // constant will do.
  const std::vector<Case> cases = {
      {"a walk without loss", walk.timestamps, walk.values, 0.0, ValueMode::exact},
      {"a walk at 0.5 % of its range", walk.timestamps, walk.values,
       0.005 * spread_of(walk.values), ValueMode::dense},
      {"a smooth wave at 1 %", regular(smooth.size()), smooth, 0.02, ValueMode::sparse},
      {"a constant", regular(10), std::vector<double>(10, 2.0), 0.0, ValueMode::flat},
      {"anything under an infinite bound", walk.timestamps, walk.values, kInf,
       ValueMode::flat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = bounded_within(c.ts, c.vs, c.bound);
    // The expectation covers each block of the stream, not just the first, so a series used here
    // has to keep the same character along its whole length.
    for (ValueMode mode : block_modes(stream)) EXPECT_EQ(mode, c.mode);
  }
}

// Each dense predictor where the indices call for it, read back from the
// block and decoded within the bound.
TEST(Format2Stream, DensePredictors) {
  using namespace detail::f2;
  const std::size_t n = 3000;
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything. That is why the walk
    // lives in a static inside its lambda.
    double (*f)(std::size_t);
    // Several entries are listed where more than one predictor suits the shape; the test pins down
    // the family and leaves the exact choice to the planner.
    std::vector<unsigned> predictors;  // acceptable choices
  };
  const std::vector<Case> cases = {
      {"a walk of whole steps",
       [](std::size_t i) {
         // Built once, on the first call, and only indexed afterwards. Its fixed length of 3000
         // must be at least n, or walk[i] reads past the end.
         static const std::vector<double> walk = [] {
           std::mt19937_64 random(6);
           std::vector<double> w(3000);
           double v = 0;
           // Each step is a whole number from -2 to 2, and x receives the running sum. After the
           // factor 0.01 the values sit on multiples of the step used below.
           for (double& x : w) x = v += static_cast<double>(random() % 5) - 2.0;
           return w;
         }();
         return walk[i] * 0.01;
       },
       {0}},
      {"a ramp",
       [](std::size_t i) { return 0.37 * static_cast<double>(i); },
       {1, 2, 3}},
      {"a parabola",
       [](std::size_t i) {
         const double x = static_cast<double>(i);
         return 1e-3 * x * x;
       },
       {1, 2}},
      {"a wave of period 37",
       [](std::size_t i) {
         // The index is reduced modulo 37, so the values repeat exactly. Since 37 * 0.1698 =
         // 6.2826 is almost a full turn, the wave also joins up smoothly where it restarts.
         return std::round(10 * std::sin(static_cast<double>(i % 37) * 0.1698));
       },
       {3, 4, 5}},
  };
  // Rounding to the nearest multiple of 0.01 errs by up to 0.005. The factor 1 + 2^-18 widens the
  // bound to about 0.00500002, which leaves room for floating-point error when a value falls
  // halfway between two multiples.
  const double step = 0.01, bound = 0.005 * (1 + 0x1p-18);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> vs(n);
    for (std::size_t i = 0; i < n; ++i) vs[i] = c.f(i);
    DensePlan plan;
    ASSERT_TRUE(plan_dense(vs, step, bound, {}, plan));
    EXPECT_NE(std::find(c.predictors.begin(), c.predictors.end(), plan.predictor),
              c.predictors.end())
        << "predictor " << plan.predictor;
    // Coded under either coder, the predictor read back first, then the
    // values within the bound.
    RangeEncoder binary;
    put_dense<BinaryCoding>(binary, plan, vs);
    const std::vector<std::uint8_t> bytes = binary.finish();
    RangeDecoder peek(bytes.data(), bytes.size());
    // The predictor occupies the first three direct bits. It is read through a separate decoder
    // because reading advances the position, and get_dense must start at the very beginning.
    EXPECT_EQ(peek.decode_direct(3), plan.predictor);
    RangeDecoder dec(bytes.data(), bytes.size());
    std::vector<double> out(n);
    // The count and the step are passed in by the caller, so they must be the ones the plan was
    // made with.
    ASSERT_TRUE(get_dense<BinaryCoding>(dec, n, step, out.data()));
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE(detail::within_bound(vs[i], out[i], bound)) << i;
    TokenEncoder tokens;
    put_dense<TokenCoding>(tokens, plan, vs);
    const std::vector<std::uint8_t> token_bytes = tokens.finish();
    TokenDecoder token_dec(token_bytes.data(), token_bytes.size());
    std::vector<double> token_out(n);
    ASSERT_TRUE(get_dense<TokenCoding>(token_dec, n, step, token_out.data()));
    // Beyond giving the right values, the token decoder must have used up its input, so surplus
    // bytes would show here.
    EXPECT_TRUE(token_dec.ended());
    // The coder may change the bytes but not the numbers: the same plan has to give identical
    // doubles through both.
    EXPECT_EQ(token_out, out);
  }
}

TEST(Format2Stream, RefusesWhatFormatOneRefuses) {
  const std::vector<std::int64_t> ts = {0, 10, 20};
  const std::vector<double> vs = {0.0, 1.0, 0.0};
  // Positive infinity is absent because it is a valid bound. The expected text is taken from
  // compress_series rather than written out, so the two formats cannot drift apart in their
  // messages. Note that the two functions take the bound and the statistics in opposite order.
  for (double bound : {-1.0, kNaN, -kInf}) {
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { compress_format2(ts, vs, kMethodBounded, 0, bound, nullptr); }),
              thrown_message<std::invalid_argument>(
                  [&] { compress_series(ts, vs, kMethodBounded, 0, nullptr, bound); }));
  }
  struct Bad {
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
  };
  // In order: no points, unequal lengths, a repeated time, a NaN, and two finite values whose
  // difference overflows a double.
  const std::vector<Bad> bad = {{{}, {}},
                                {{0, 1}, {0.0}},
                                {{1, 1}, {0.0, 0.0}},
                                {{0, 1}, {0.0, kNaN}},
                                {{0, 1}, {-kLargest, kLargest}}};
  for (const Bad& b : bad) {
    for (int method : {kMethodRdp, kMethodVw, kMethodRdpn, kMethodBounded}) {
      // The sevens are markers. A refused call must leave the caller's statistics alone, which the
      // check on n_input below detects.
      CompressStats stats{7, 7, 7, 7, 7.0, 7.0, 7};
      EXPECT_EQ(thrown_message<std::invalid_argument>(
                    [&] { compress_format2(b.ts, b.vs, method, 5, 1.0, &stats); }),
                thrown_message<std::invalid_argument>(
                    [&] { compress_series(b.ts, b.vs, method, 5, nullptr, 1.0); }));
      EXPECT_EQ(stats.n_input, 7u);
    }
  }
}

// RDP, VW and RDP-N: the kept points and reconstructed values of format 1,
// bit for bit, and the same statistics but for the size.
TEST(Format2Stream, SimplifiersMatchFormatOne) {
  testing::SeriesMaker maker(11);
  for (const testing::RandomSeries& s : maker.assortment(3, 2000)) {
    for (int method : {kMethodRdp, kMethodVw, kMethodRdpn, 0x100 | kMethodVw}) {
      for (double epsilon : {0.0, 0.1, 1.0}) {
        SCOPED_TRACE(s.kind + ", method " + std::to_string(method));
        CompressStats s1, s2;
        const Bytes f1 =
            compress_series(s.timestamps, s.values, method, 50, &s1, epsilon);
        const Bytes f2 =
            compress_format2(s.timestamps, s.values, method, 50, epsilon, &s2);
        const Series d1 = decode_stream(f1.data(), f1.size());
        const Series d2 = decode_format2_kept(f2.data(), f2.size());
        EXPECT_EQ(d2.timestamps, d1.timestamps);
        ASSERT_EQ(d2.values.size(), d1.values.size());
        // Comparing the bytes is stricter than comparing the doubles, since 0.0 and -0.0 are equal
        // as numbers but differ in their bits.
        for (std::size_t i = 0; i < d1.values.size(); ++i)
          EXPECT_EQ(std::memcmp(&d1.values[i], &d2.values[i], sizeof(double)), 0);
        EXPECT_EQ(s2.n_input, s1.n_input);
        EXPECT_EQ(s2.n_kept, s1.n_kept);
        EXPECT_EQ(s2.max_error, s1.max_error);
        EXPECT_EQ(s2.quant_bits, s1.quant_bits);
        EXPECT_EQ(s2.bytes_compressed, f2.size());
        EXPECT_LE(f2.size(), f1.size() + 40);
        EXPECT_EQ(f2[5], f1[5]);
        const Format2Shape shape = check_format2(f2.data(), f2.size());
        // Only the kept points are stored by these methods, so asking for every input time has to
        // fail with the message below instead of returning a shorter series.
        EXPECT_FALSE(shape.every_time);
        EXPECT_EQ(shape.n_kept, s1.n_kept);
        EXPECT_EQ(
            thrown_message<std::invalid_argument>(
                [&] { decode_format2_input(f2.data(), f2.size()); }),
            "quorvel: this stream keeps only the curve's points, not every input time");
      }
    }
  }
}

// Format 2 carries format 1's kept points in no more bytes than format 1, be
// they few or many, on a jittery nanosecond clock or a regular one; with a
// missing value at either end (the present run simplified as format 1 does
// it), in no more than format 1's stream plus that point as format 1 would
// hold it (a varint time difference and a one-byte code).
TEST(Format2Stream, KeptPointsNoLargerThanFormatOne) {
  std::mt19937_64 random(11);
  const std::size_t n = 10000;
  // Steps of 0.5 to 1.5 s to the nanosecond, a random walk scaled to them.
  std::vector<std::int64_t> jittery(n);
  std::vector<double> walk(n);
  jittery[0] = 1'797'292'800'000'000'000;
  for (std::size_t i = 1; i < n; ++i) {
    // The modulus is one more than 1e9, so the remainder runs from 0 to 1e9 inclusive and the step
    // from 0.5 to 1.5 seconds.
    const auto step = static_cast<std::int64_t>(500'000'000 + random() % 1'000'000'001);
    jittery[i] = jittery[i - 1] + step;
    // The top 53 bits divided by 2^53 give a uniform number in [0, 1). The move is then at most
    // 1.5 times the square root of the step in seconds, for example 1.5 either way after one
    // second.
    const double u = static_cast<double>(random() >> 11) * 0x1.0p-53;
    walk[i] =
        walk[i - 1] + (u - 0.5) * 3.0 * std::sqrt(static_cast<double>(step) * 1e-9);
  }
  const std::vector<std::int64_t> seconds = regular(n);
  struct Case {
    const char* name;
    // A reference, so the vectors of times must outlive the cases; present_ts below makes its own
    // copy before erasing from it.
    const std::vector<std::int64_t>& ts;
    int method;
    std::uint64_t n_out;
    double epsilon;
    int missing;  // -1 none, else the index of the one missing value
  };
  // Since n is const with a constant initializer, this is a compile-time constant, 9999. That lets
  // the brace initialization below put it into an int; a value known only at run time would be an
  // ill-formed narrowing there.
  const std::int64_t last = static_cast<std::int64_t>(n) - 1;
  // The walk moves by less than 2 per step, so its range over 10000 points stays below 20000. An
  // epsilon of 1e9 is far above that and leaves only the two end points.
  const Case cases[] = {
      {"two kept", jittery, kMethodRdp, 0, 1e9, -1},
      {"a few kept", jittery, kMethodRdp, 0, 30, -1},
      {"dozens kept", jittery, kMethodRdp, 0, 3, -1},
      {"hundreds kept", jittery, kMethodRdp, 0, 0.3, -1},
      {"every point kept", jittery, kMethodRdp, 0, 0, -1},
      {"VW, three kept", jittery, kMethodVw, 3, 0, -1},
      {"VW, a hundred kept", jittery, kMethodVw, 100, 0, -1},
      {"RDP-N, ten kept", jittery, kMethodRdpn, 10, 0, -1},
      {"regular, a few kept", seconds, kMethodRdp, 0, 30, -1},
      {"regular, hundreds kept", seconds, kMethodRdp, 0, 0.3, -1},
      {"missing first, a few kept", jittery, kMethodRdp, 0, 30, 0},
      {"missing last, dozens kept", jittery, kMethodRdp, 0, 3, last},
      {"missing last, regular", seconds, kMethodRdp, 0, 3, last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Format 1 gets the series with the missing point removed, while format 2 gets the full times
    // with a NaN in that place.
    std::vector<std::int64_t> present_ts = c.ts;
    std::vector<double> present = walk, values = walk;
    std::size_t allowance = 0;
    if (c.missing >= 0) {
      const auto at = static_cast<std::size_t>(c.missing);
      values[at] = kNaN;
      present_ts.erase(present_ts.begin() + c.missing);
      present.erase(present.begin() + c.missing);
      // The first point has no predecessor, so its cost is taken from the distance to the second
      // one.
      const std::uint64_t gap =
          at == 0 ? static_cast<std::uint64_t>(c.ts[1] - c.ts[0])
                  : static_cast<std::uint64_t>(c.ts[at] - c.ts[at - 1]);
      // One byte for the code plus the varint length, which is the bit width divided by 7 and
      // rounded up. A gap of 1e9 has 30 bits, (30 + 6) / 7 = 5, so the allowance is 6 bytes.
      allowance = 1 + (static_cast<std::size_t>(std::bit_width(gap)) + 6) / 7;
    }
    CompressStats s1, s2;
    const Bytes f1 =
        compress_series(present_ts, present, c.method, c.n_out, &s1, c.epsilon);
    const Bytes f2 = compress_format2(
        c.ts, values, c.method, c.n_out, c.epsilon, &s2,
        Format2Options{c.missing >= 0 ? Missing::keep : Missing::refuse});
    EXPECT_LE(f2.size(), f1.size() + allowance) << s1.n_kept << " kept";
    // The same points, the missing one among them.
    const Series d1 = decode_stream(f1.data(), f1.size());
    const Series d2 = decode_format2_kept(f2.data(), f2.size());
    ASSERT_EQ(d2.timestamps.size(), d1.timestamps.size() + (c.missing >= 0 ? 1 : 0));
    // i walks format 2's points and j format 1's. The missing point is recognised by its time and
    // skipped without advancing j, which keeps the two lists in step.
    for (std::size_t i = 0, j = 0; i < d2.timestamps.size(); ++i) {
      if (c.missing >= 0 &&
          d2.timestamps[i] == c.ts[static_cast<std::size_t>(c.missing)]) {
        EXPECT_TRUE(std::isnan(d2.values[i]));
        continue;
      }
      EXPECT_EQ(d2.timestamps[i], d1.timestamps[j]);
      EXPECT_EQ(std::memcmp(&d2.values[i], &d1.values[j], sizeof(double)), 0);
      ++j;
    }
  }
}

// A range decodes to the points of the full decoding within it, and reads
// only the blocks that overlap it: a damaged block elsewhere goes unnoticed.
TEST(Format2Stream, RangesDecodeOnlyTheirBlocks) {
  testing::SeriesMaker maker(12);
  const testing::RandomSeries walk = maker.random_walk(200000);
  const double bound = 0.01 * spread_of(walk.values);
  Bytes stream = bounded_within(walk.timestamps, walk.values, bound);
  const Format2Shape shape = check_format2(stream.data(), stream.size());
  // With three blocks or more, the last one lies well away from the first, which the damage check
  // at the end relies on.
  ASSERT_GE(shape.blocks, 3u);
  const Series all = decode_format2_input(stream.data(), stream.size());
  std::mt19937_64 random(3);
  for (int trial = 0; trial < 40; ++trial) {
    // The start is shifted by -1, 0 or 1, so ranges also begin just beside an input time. The cast
    // comes before the subtraction, which keeps the -1 from wrapping in unsigned arithmetic.
    std::int64_t a = walk.timestamps[random() % walk.timestamps.size()] +
                     static_cast<std::int64_t>(random() % 3) - 1;
    std::int64_t b = walk.timestamps[random() % walk.timestamps.size()];
    // The full int64 span checks that limits far outside the data are handled; the next trial
    // narrows the range to a single time.
    if (trial == 0)
      a = std::numeric_limits<std::int64_t>::min(),
      b = std::numeric_limits<std::int64_t>::max();
    if (trial == 1) a = b = walk.timestamps[777];
    if (a > b) std::swap(a, b);
    Series expected;
    // The reference answer is a plain scan of the full decoding, with both limits inclusive.
    for (std::size_t i = 0; i < all.timestamps.size(); ++i) {
      if (all.timestamps[i] < a || all.timestamps[i] > b) continue;
      expected.timestamps.push_back(all.timestamps[i]);
      expected.values.push_back(all.values[i]);
    }
    const Series got = decode_format2_range(stream.data(), stream.size(), a, b);
    EXPECT_EQ(got.timestamps, expected.timestamps);
    EXPECT_EQ(got.values, expected.values);
  }
  // A range whose start lies after its end is empty, not an error.
  EXPECT_TRUE(
      decode_format2_range(stream.data(), stream.size(), 5, 4).timestamps.empty());

  // Damage the last block's payload: a range inside the first block still
  // decodes, the whole stream does not.
  detail::f2::Header h = detail::f2::read_header(stream.data(), stream.size());
  const detail::f2::BlockEntry& last = h.blocks.back();
  // XOR with a nonzero constant changes each byte of the payload, while the header and the other
  // blocks stay as they were.
  for (std::size_t k = 0; k < last.size; ++k) stream[last.offset + k] ^= 0x5A;
  const Series first = decode_format2_range(stream.data(), stream.size(),
                                            walk.timestamps[0], walk.timestamps[100]);
  // Both limits are inclusive, so indices 0 to 100 give 101 points.
  EXPECT_EQ(first.timestamps.size(), 101u);
  EXPECT_EQ(thrown_message<std::runtime_error>([&] {
              decode_format2_input(stream.data(), stream.size());
            }).rfind("quorvel: corrupt stream (", 0),
            0u);
}

TEST(Format2Stream, EvaluatesLikeInterpolateAt) {
  testing::SeriesMaker maker(13);
  const testing::RandomSeries sine = maker.noisy_sine(5000);
  const Bytes stream = bounded_within(sine.timestamps, sine.values, 0.5);
  const Series kept = decode_format2_kept(stream.data(), stream.size());
  std::mt19937_64 random(4);
  // Times just outside the series and at the int64 limits come first: there the evaluation has to
  // agree with interpolate_at beyond the ends, where careless time differences would overflow.
  std::vector<std::int64_t> queries = {
      std::numeric_limits<std::int64_t>::min(), sine.timestamps[0] - 1,
      sine.timestamps.back() + 1, std::numeric_limits<std::int64_t>::max()};
  for (int i = 0; i < 1000; ++i)
    queries.push_back(sine.timestamps[0] +
                      static_cast<std::int64_t>(random() % 6'000'000));
  const std::vector<double> got =
      evaluate_format2(stream.data(), stream.size(), queries);
  // Equality is exact, without a tolerance, so both routes must round alike. A NaN would fail too,
  // since it never equals itself.
  for (std::size_t i = 0; i < queries.size(); ++i)
    EXPECT_EQ(got[i], interpolate_at(kept.timestamps, kept.values, queries[i]));
}

// Every damaged or truncated stream is refused with a corrupt-stream error
// or decodes to increasing times and finite values; nothing else happens.
TEST(Format2Stream, DamagedAndTruncatedStreams) {
  testing::SeriesMaker maker(14);
  std::vector<Bytes> streams;
  const testing::RandomSeries walk = maker.random_walk(3000);
  streams.push_back(
      compress_format2(walk.timestamps, walk.values, kMethodBounded, 0, 0.5, nullptr));
  streams.push_back(
      compress_format2(walk.timestamps, walk.values, kMethodBounded, 0, 0.0, nullptr));
  streams.push_back(
      compress_format2(walk.timestamps, walk.values, kMethodRdp, 0, 0.5, nullptr));
  streams.push_back(compress_format2(regular(500), std::vector<double>(500, 1.0),
                                     kMethodBounded, 0, 0.0, nullptr));
  // Returns true if the stream was refused and false if it decoded to something valid. Only
  // std::runtime_error is caught, so an exception of another type escapes and fails the test.
  auto corrupt_or_valid = [](const Bytes& s) {
    try {
      const Format2Shape shape = check_format2(s.data(), s.size());
      const Series kept = decode_format2_kept(s.data(), s.size());
      EXPECT_EQ(kept.timestamps.size(), shape.n_kept);
      for (std::size_t i = 1; i < kept.timestamps.size(); ++i)
        EXPECT_LT(kept.timestamps[i - 1], kept.timestamps[i]);
      for (double v : kept.values) EXPECT_TRUE(std::isfinite(v));
      // The guard is needed because decode_format2_input throws std::invalid_argument for streams
      // that hold only kept points, and the handler below would not catch that.
      if (shape.every_time) {
        const Series input = decode_format2_input(s.data(), s.size());
        EXPECT_EQ(input.timestamps.size(), shape.n_input);
      }
      return false;
    } catch (const std::runtime_error& e) {
      // Searching backwards from position 0 can match only at the start, so this tests for the
      // prefix and leaves the detail in parentheses free.
      EXPECT_EQ(std::string(e.what()).rfind("quorvel: corrupt stream (", 0), 0u)
          << e.what();
      return true;
    }
  };
  for (const Bytes& stream : streams) {
    // Each proper prefix is tried, the empty one included, and must be refused; unlike a changed
    // byte, a cut may never decode.
    for (std::size_t cut = 0; cut < stream.size(); ++cut)
      EXPECT_TRUE(corrupt_or_valid(
          Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut))))
          << "a stream cut to " << cut << " bytes decoded";
    Bytes longer = stream;
    // One extra byte must be refused as well, so a stream has to account for its exact length.
    longer.push_back(0);
    EXPECT_TRUE(corrupt_or_valid(longer));
    std::mt19937_64 random(stream.size());
    for (int trial = 0; trial < 300; ++trial) {
      Bytes damaged = stream;
      // The mask lies between 1 and 255, never 0, so the byte really changes. The result is not
      // checked for refusal, because some changes may still give a valid stream.
      damaged[random() % damaged.size()] ^=
          static_cast<std::uint8_t>(1 + random() % 255);
      corrupt_or_valid(damaged);
    }
  }
  // The other format's streams, each way round.
  const Bytes f1 =
      compress_series(walk.timestamps, walk.values, kMethodRdp, 0, nullptr, 0.5);
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { check_format2(f1.data(), f1.size()); }),
      "quorvel: corrupt stream (not format 2)");
  EXPECT_EQ(thrown_message<std::runtime_error>(
                [&] { decode_stream(streams[0].data(), streams[0].size()); }),
            "quorvel: corrupt stream (unsupported version)");
}

// Streams written once and committed: they must decode to the same points
// forever. QUORVEL_WRITE_GOLDEN=1 writes them (and what they decode to) anew.
TEST(Format2Stream, GoldenStreamsKeepDecoding) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(QUORVEL_TEST_DATA) / "format2";
  // The walk and the sine are drawn from one maker in this order. A different seed or order could
  // give other series, and the comparison with g.ts and g.vs at the end would then fail against
  // the committed streams.
  testing::SeriesMaker maker(2027);
  struct Golden {
    const char* name;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    int method;
    double epsilon;
  };
  const testing::RandomSeries walk = maker.random_walk(3000);
  const testing::RandomSeries sine = maker.noisy_sine(2000);
  std::vector<std::int64_t> months;
  std::vector<double> monthly;
  // Twelve years of month starts: k = 13 gives 1950 and month 2. The days are counted from 1970,
  // so these times are negative, and their spacing varies with the length of the months.
  for (std::int64_t k = 0; k < 144; ++k) {
    months.push_back(detail::f2::days_from_civil(1949 + k / 12,
                                                 static_cast<unsigned>(k % 12 + 1), 1) *
                     86'400'000'000'000);
    // A rise of 1 a month plus a wave of about 12 months, as 2 pi / 0.52 is 12.08.
    monthly.push_back(100 + 50 * std::sin(static_cast<double>(k) * 0.52) +
                      static_cast<double>(k));
  }
  const std::vector<Golden> goldens = {
      {"bounded-walk", walk.timestamps, walk.values, kMethodBounded, 0.5},
      {"bounded-sine-sparse", regular(2000, 2'777'777), sine.values, kMethodBounded,
       5.0},
      {"bounded-monthly", months, monthly, kMethodBounded, 1.0},
      {"bounded-exact", sine.timestamps, sine.values, kMethodBounded, 0.0},
      {"rdp-walk", walk.timestamps, walk.values, kMethodRdp, 0.5},
      {"vw-sine", sine.timestamps, sine.values, kMethodVw, 0.0},
  };
  // A file that cannot be opened yields an empty vector, which the assertion after the read turns
  // into a clear failure.
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)),
                 std::istreambuf_iterator<char>());
  };
  auto decoded_bytes = [](const Bytes& stream) {
    const Format2Shape shape = check_format2(stream.data(), stream.size());
    const Series s = shape.every_time
                         ? decode_format2_input(stream.data(), stream.size())
                         : decode_format2_kept(stream.data(), stream.size());
    // All times come first, then all values, 8 bytes each in the machine's own byte order. For
    // 3000 points that is 48000 bytes, with the values starting at 24000.
    Bytes out(16 * s.timestamps.size());
    std::memcpy(out.data(), s.timestamps.data(), 8 * s.timestamps.size());
    std::memcpy(out.data() + 8 * s.timestamps.size(), s.values.data(),
                8 * s.values.size());
    return out;
  };
  const bool write = std::getenv("QUORVEL_WRITE_GOLDEN") != nullptr;
  for (const Golden& g : goldens) {
    SCOPED_TRACE(g.name);
    const fs::path stream_path = folder / (std::string(g.name) + ".qrvl");
    const fs::path decoded_path = folder / (std::string(g.name) + ".decoded");
    if (write) {
      fs::create_directories(folder);
      const Bytes stream =
          compress_format2(g.ts, g.vs, g.method, 40, g.epsilon, nullptr);
      std::ofstream(stream_path, std::ios::binary)
          .write(reinterpret_cast<const char*>(stream.data()),
                 static_cast<std::streamsize>(stream.size()));
      const Bytes decoded = decoded_bytes(stream);
      std::ofstream(decoded_path, std::ios::binary)
          .write(reinterpret_cast<const char*>(decoded.data()),
                 static_cast<std::streamsize>(decoded.size()));
    }
    // The stream is read back from disk even right after writing, so both modes pass through the
    // same checks. Without the variable nothing is encoded here, so a change in the encoder's
    // output alone does not fail this test.
    const Bytes stream = read(stream_path);
    ASSERT_FALSE(stream.empty()) << "missing " << stream_path;
    EXPECT_EQ(decoded_bytes(stream), read(decoded_path));
    // And the decoded curve still meets its bound on the series it came from.
    if (g.method == kMethodBounded) {
      const Series input = decode_format2_input(stream.data(), stream.size());
      EXPECT_EQ(input.timestamps, g.ts);
      for (std::size_t i = 0; i < g.vs.size(); ++i)
        EXPECT_TRUE(detail::within_bound(g.vs[i], input.values[i], g.epsilon));
    }
  }
}

}  // namespace
}  // namespace quorvel
