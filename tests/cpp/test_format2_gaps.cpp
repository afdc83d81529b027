// Format 2 streams that keep missing values (NaN): every decoded form gives
// NaN at each missing time and nowhere else, every time comes back exactly,
// the curve is not drawn across a gap, the bound holds for every present
// value, and every method simplifies each run of present values on its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "format2_support.hpp"
#include "series/exact.hpp"
#include "test_support.hpp"

namespace quorvel {
namespace {

using testing::Bytes;
using testing::thrown_message;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kStart = 1'700'000'000'000'000'000;
constexpr std::int64_t kStep = 1'000'000'000;

const Format2Options kKeep{Missing::keep};

// NaN where the input is NaN, the same bits elsewhere.
bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) != std::isnan(b[i])) return false;
    if (!std::isnan(a[i]) && std::memcmp(&a[i], &b[i], sizeof(double)) != 0)
      return false;
  }
  return true;
}

struct GapCase {
  std::string name;
  std::vector<double> vs;  // NaN: missing
  double bound;
};

std::vector<double> wave(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<double> vs(n);
  for (std::size_t i = 0; i < n; ++i)
    vs[i] = 10 * std::sin(static_cast<double>(i) / 15.0) +
            static_cast<double>(random() % 1000) / 500.0;
  return vs;
}

std::vector<GapCase> gap_cases() {
  std::vector<GapCase> cases;
  auto with = [](std::vector<double> vs, std::initializer_list<std::size_t> missing) {
    for (std::size_t i : missing) vs[i] = kNaN;
    return vs;
  };
  const std::vector<double> w = wave(300, 1);
  cases.push_back({"gap at the start", with(w, {0, 1, 2, 3}), 0.5});
  cases.push_back({"gap at the end", with(w, {296, 297, 298, 299}), 0.5});
  cases.push_back({"gaps one present point apart", with(w, {50, 52, 54, 56, 58}), 0.5});
  cases.push_back({"single present points between gaps",
                   with(w, {100, 101, 103, 104, 106, 107}), 0.5});
  cases.push_back({"every other point missing",
                   [&] {
                     std::vector<double> vs = w;
                     for (std::size_t i = 1; i < vs.size(); i += 2) vs[i] = kNaN;
                     return vs;
                   }(),
                   0.5});
  cases.push_back({"flat runs between gaps",
                   with(std::vector<double>(200, 3.25), {0, 80, 81, 199}), 0.5});
  cases.push_back({"exact values (bound 0)", with(w, {10, 11, 200}), 0.0});
  cases.push_back({"all missing", std::vector<double>(50, kNaN), 0.5});
  cases.push_back({"one point, missing", {kNaN}, 0.5});
  cases.push_back({"two points, one missing", {1.0, kNaN}, 0.5});
  // Long enough for the token coder and several blocks, with gaps across a
  // block's edges.
  std::vector<double> big = wave(140000, 2);
  std::mt19937_64 random(5);
  for (int g = 0; g < 300; ++g) {
    const std::size_t at = random() % big.size();
    const std::size_t length = 1 + random() % 40;
    for (std::size_t i = at; i < at + length && i < big.size(); ++i) big[i] = kNaN;
  }
  for (std::size_t i = 69990; i < 70010; ++i) big[i] = kNaN;
  cases.push_back({"long series", big, 0.2});
  return cases;
}

std::vector<std::int64_t> times_for(std::size_t n) {
  std::vector<std::int64_t> ts(n);
  for (std::size_t i = 0; i < n; ++i)
    ts[i] = kStart + static_cast<std::int64_t>(i) * kStep;
  return ts;
}

// What every method's stream promises about missing values.
void check_missing_kept(const std::vector<std::int64_t>& ts,
                        const std::vector<double>& vs, int method, const Bytes& stream,
                        const CompressStats& stats) {
  const std::size_t n = ts.size();
  const Format2Shape shape = check_format2(stream.data(), stream.size());
  EXPECT_TRUE(shape.missing);
  EXPECT_EQ(shape.n_input, n);
  EXPECT_EQ(shape.n_kept, stats.n_kept);

  // The curve's points: every missing point among them (NaN), the others
  // present input points with finite values, and the ends of every run of
  // present points.
  const Series kept = decode_format2_kept(stream.data(), stream.size());
  ASSERT_EQ(kept.timestamps.size(), stats.n_kept);
  std::vector<int> kept_at(n, -1);
  for (std::size_t j = 0; j < kept.timestamps.size(); ++j) {
    const std::int64_t offset = kept.timestamps[j] - kStart;
    ASSERT_TRUE(offset >= 0 && offset % kStep == 0);
    const auto i = static_cast<std::size_t>(offset / kStep);
    ASSERT_LT(i, n);
    kept_at[i] = static_cast<int>(j);
    EXPECT_EQ(std::isnan(kept.values[j]), std::isnan(vs[i])) << "kept point " << i;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const bool missing = std::isnan(vs[i]);
    const bool run_end = !missing && (i == 0 || i + 1 == n || std::isnan(vs[i - 1]) ||
                                      std::isnan(vs[i + 1]));
    if (missing || run_end) {
      EXPECT_GE(kept_at[i], 0) << "point " << i << " not kept";
    }
  }

  // The curve at every input time: NaN exactly at the missing ones, a present
  // value within max_error of the curve of its own run.
  const std::vector<double> curve = evaluate_format2(stream.data(), stream.size(), ts);
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(std::isnan(curve[i]), std::isnan(vs[i])) << "point " << i;
    if (std::isnan(vs[i])) continue;
    // Measured as each method reports it: exactly (rounded upward) for the
    // bounded method, by a rounded subtraction for the simplifiers.
    largest = std::fmax(largest, method == kMethodBounded
                                     ? detail::deviation_upward(vs[i], curve[i])
                                     : std::fabs(vs[i] - curve[i]));
  }
  EXPECT_LE(largest, stats.max_error);

  // Not drawn across a gap: between a present point and a missing
  // neighbour, NaN; between two present neighbours, a number.
  std::vector<std::int64_t> between;
  for (std::size_t i = 0; i + 1 < n; ++i) between.push_back(ts[i] + kStep / 2);
  const std::vector<double> mid =
      evaluate_format2(stream.data(), stream.size(), between);
  for (std::size_t i = 0; i + 1 < n; ++i)
    EXPECT_EQ(std::isnan(mid[i]), std::isnan(vs[i]) || std::isnan(vs[i + 1])) << i;

  if (method == kMethodBounded) {
    // Every input time, exactly, and the same values from a range.
    const Series input = decode_format2_input(stream.data(), stream.size());
    EXPECT_EQ(input.timestamps, ts);
    EXPECT_TRUE(same_values(input.values, curve));
    EXPECT_EQ(stats.max_error, largest);
    const std::size_t a = n / 3, b = n - 1 - n / 5;
    const Series range =
        decode_format2_range(stream.data(), stream.size(), ts[a], ts[b]);
    EXPECT_EQ(range.timestamps, std::vector<std::int64_t>(
                                    ts.begin() + static_cast<std::ptrdiff_t>(a),
                                    ts.begin() + static_cast<std::ptrdiff_t>(b) + 1));
    EXPECT_TRUE(same_values(
        range.values, std::vector<double>(
                          input.values.begin() + static_cast<std::ptrdiff_t>(a),
                          input.values.begin() + static_cast<std::ptrdiff_t>(b) + 1)));
  }
}

TEST(Format2Gaps, MissingValuesStayMissingUnderEveryMethod) {
  for (const GapCase& c : gap_cases()) {
    const std::vector<std::int64_t> ts = times_for(c.vs.size());
    for (int method : {kMethodBounded, kMethodRdp, kMethodVw, kMethodRdpn}) {
      SCOPED_TRACE(c.name + ", method " + std::to_string(method));
      CompressStats stats;
      const double epsilon = method == kMethodBounded ? c.bound : 0.1;
      const Bytes stream =
          compress_format2(ts, c.vs, method, c.vs.size() / 4, epsilon, &stats, kKeep);
      EXPECT_EQ(stats.n_input, c.vs.size());
      EXPECT_EQ(stats.bytes_compressed, stream.size());
      if (method == kMethodBounded) {
        EXPECT_LE(stats.max_error, c.bound);
      }
      check_missing_kept(ts, c.vs, method, stream, stats);
    }
  }
}

// Keeping missing values changes nothing for a series without them; NaN is
// still refused unless kept, and infinities always are.
TEST(Format2Gaps, RefusalsAndSeriesWithoutGaps) {
  const std::vector<double> w = wave(500, 3);
  const std::vector<std::int64_t> ts = times_for(w.size());
  for (int method : {kMethodBounded, kMethodRdp, kMethodVw, kMethodRdpn}) {
    SCOPED_TRACE(method);
    CompressStats kept_stats, plain_stats;
    const Bytes kept = compress_format2(ts, w, method, 50, 0.3, &kept_stats, kKeep);
    EXPECT_EQ(kept, compress_format2(ts, w, method, 50, 0.3, &plain_stats));
    EXPECT_FALSE(check_format2(kept.data(), kept.size()).missing);
    EXPECT_EQ(kept_stats.max_error, plain_stats.max_error);

    std::vector<double> gap = w;
    gap[7] = kNaN;
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { compress_format2(ts, gap, method, 50, 0.3, nullptr); }),
              "quorvel: non-finite value at index 7");
    for (double bad : {kInf, -kInf}) {
      std::vector<double> vs = gap;
      vs[9] = bad;
      CompressStats untouched{7, 7, 7, 7, 7.0, 7.0, 7};
      EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                  compress_format2(ts, vs, method, 50, 0.3, &untouched, kKeep);
                }),
                "quorvel: non-finite value at index 9");
      EXPECT_EQ(untouched.n_input, 7u);
    }
  }
}

// Damaged runs of missing points are refused, never read past.
TEST(Format2Gaps, DamagedStreamsWithGapsAreRefused) {
  std::vector<double> vs = wave(400, 4);
  for (std::size_t i = 30; i < 60; ++i) vs[i] = kNaN;
  vs[399] = kNaN;
  const std::vector<std::int64_t> ts = times_for(vs.size());
  for (int method : {kMethodBounded, kMethodRdp}) {
    const Bytes stream = compress_format2(ts, vs, method, 40, 0.5, nullptr, kKeep);
    const detail::f2::Header h = detail::f2::read_header(stream.data(), stream.size());
    std::size_t refused = 0;
    for (std::size_t k = h.blocks[0].offset; k < stream.size(); ++k) {
      for (std::uint8_t flip : {0x01, 0x80}) {
        Bytes damaged = stream;
        damaged[k] ^= flip;
        try {
          const Series s = decode_format2_kept(damaged.data(), damaged.size());
          for (std::size_t j = 1; j < s.timestamps.size(); ++j)
            ASSERT_LT(s.timestamps[j - 1], s.timestamps[j]);
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()).rfind("quorvel: corrupt stream (", 0), 0u);
          ++refused;
        }
      }
    }
    EXPECT_GT(refused, 0u);
  }
}

}  // namespace
}  // namespace quorvel
