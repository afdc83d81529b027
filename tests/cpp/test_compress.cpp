// The compression pipeline: exact streams, statistics, quantisation choices,
// and the treatment of inputs at the limits of the format and of doubles.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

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

testing::Header header_of(const Bytes& stream) {
  return testing::parse_header(stream.data());
}

Series decode(const Bytes& stream) {
  return decode_stream(stream.data(), stream.size());
}

Bytes with_method(Bytes stream, std::uint8_t method) {
  stream[testing::kMethodAt] = method;
  return stream;
}

TEST(CompressSeries, ExactStreamsAndTheirStatistics) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    int method;
    std::uint64_t n_out;
    double epsilon;
    Bytes stream;
    double max_error;
  };
  const std::vector<std::int64_t> ts3 = {0, 1000, 2000};
  const std::vector<double> hat = {0.0, 1.0, 0.0};
  const Bytes& reference = testing::reference_stream();
  // quant_bits 20: codes 0, 1048575, 0 are zigzag steps +1048575, -1048575.
  const Bytes hat20 = concat(stream_header(2, 20, 0.0, 1.0, 3, 3),
                             {0x00, 0xFE, 0xFF, 0x7F, 0xFD, 0xFF, 0x7F,  // values
                              0x00, 0xE8, 0x07, 0xE8, 0x07});            // times
  // VW on a straight line: the dropped middle point lies on it, so the
  // tolerance is value_scale / 1e6 = 2e-6, 10^6 levels, quant_bits 20.
  const Bytes line20 = concat(stream_header(1, 20, 0.0, 2.0, 2, 3),
                              {0x00, 0xFE, 0xFF, 0x7F, 0x00, 0x14});
  const Bytes single = concat(stream_header(0, 1, 2.5, 0.0, 1, 1), {0x00, 0x05});
  const Bytes negative_time =
      concat(stream_header(0, 1, 0.0, 0.0, 1, 1),
             {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  std::vector<std::int64_t> ts10(10);
  for (int i = 0; i < 10; ++i) ts10[i] = 10 * i;
  const Bytes flat =
      concat(stream_header(0, 1, 3.25, 0.0, 2, 10), {0x00, 0x00, 0x00, 0x5A});

  const std::vector<Case> cases = {
      {"RDP, reference example", ts3, hat, 0, 0, 0.5, reference, 0.0},
      {"RDP-N, epsilon 0.5", ts3, hat, 2, 5, 0.5, with_method(reference, 2), 0.0},
      {"RDP-N, epsilon 0 falls back to 1e-6", ts3, hat, 2, 5, 0.0, hat20, 0.0},
      {"RDP-N, epsilon -3 falls back", ts3, hat, 2, 5, -3.0, hat20, 0.0},
      {"RDP-N, epsilon NaN falls back", ts3, hat, 2, 5, kNaN, hat20, 0.0},
      {"RDP-N by the low byte", ts3, hat, 0x302, 5, 0.5, with_method(reference, 2),
       0.0},
      {"any other method byte runs RDP", ts3, hat, 7, 5, 0.5, with_method(reference, 7),
       0.0},
      {"VW on a line", {0, 10, 20}, {0.0, 1.0, 2.0}, 1, 2, 0.0, line20, 0.0},
      {"VW by the low byte", {0, 10, 20}, {0.0, 1.0, 2.0}, 0x101, 2, 0.0, line20, 0.0},
      {"single point, RDP", {5}, {2.5}, 0, 0, 0.5, single, 0.0},
      {"single point, RDP at NaN", {5}, {2.5}, 0, 0, kNaN, single, 0.0},
      {"single point, VW", {5}, {2.5}, 1, 0, 0.0, with_method(single, 1), 0.0},
      {"single point, RDP-N", {5}, {2.5}, 2, 9, -1.0, with_method(single, 2), 0.0},
      {"negative first timestamp", {-1}, {0.0}, 0, 0, 1.0, negative_time, 0.0},
      {"constant values", ts10, std::vector<double>(10, 3.25), 0, 0, 0.1, flat, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compress_series(c.ts, c.vs, c.method, c.n_out, nullptr, c.epsilon),
              c.stream);
    CompressStats stats;
    ASSERT_EQ(compress_series(c.ts, c.vs, c.method, c.n_out, &stats, c.epsilon),
              c.stream);
    const std::uint64_t n = c.ts.size();
    EXPECT_EQ(stats.n_input, n);
    EXPECT_EQ(stats.n_kept, header_of(c.stream).n_kept);
    EXPECT_EQ(stats.bytes_raw, 16 * n);
    EXPECT_EQ(stats.bytes_compressed, c.stream.size());
    EXPECT_EQ(stats.ratio,
              static_cast<double>(16 * n) / static_cast<double>(c.stream.size()));
    EXPECT_EQ(stats.max_error, c.max_error);
    EXPECT_EQ(stats.quant_bits, header_of(c.stream).quant_bits);
  }
  CompressStats stats;
  compress_series(ts3, hat, 0, 0, &stats, 0.5);
  EXPECT_EQ(stats.ratio, 1.2);
}

TEST(CompressSeries, QuantisationToleranceAndErrorByMethod) {
  struct Case {
    const char* name;
    std::vector<double> vs;  // at timestamps 0, 10, 20, ...
    int method;
    std::uint64_t n_out;
    double epsilon;
    std::uint64_t n_kept;
    int quant_bits;
    double max_error;
  };
  const std::vector<Case> cases = {
      // Spread 0.5 but value_scale 1.0: tolerance 1e-6, 500000 levels, 19 bits
      // (the spread itself would give 20).
      {"value_scale is at least 1", {0.25, 0.75, 0.25}, 1, 3, 0.0, 3, 19, 0.0},
      // Nothing dropped: RDP-N quantises with a positive epsilon: 4 levels.
      {"RDP-N keeps all, epsilon 0.25", {0.0, 1.0, 0.0}, 2, 3, 0.25, 3, 3, 0.0},
      // Middle point 1.0 below the line 0..4: drop_error 1, 4 levels, 3 bits;
      // codes 0 and 7 reconstruct 0 and 4 exactly.
      {"VW uses the drop error", {0.0, 1.0, 4.0}, 1, 2, 0.0, 2, 3, 1.0},
      {"RDP-N prefers the drop error to epsilon",
       {0.0, 1.0, 4.0},
       2,
       2,
       0.5,
       2,
       3,
       1.0},
      // RDP quantises at its own epsilon; 0 or below gives 1 bit, so 0.5 is
      // rounded half away from zero to code 1.
      {"RDP epsilon 0 keeps all at 1 bit", {0.0, 1.0, 0.5}, 0, 0, 0.0, 3, 1, 0.5},
      {"RDP negative epsilon, 1 bit", {0.0, 1.0, 0.5}, 0, 0, -1.0, 3, 1, 0.5},
      // A kept interior point is measured on the segment that starts at it:
      // fraction 0 gives R[1] = 1 exactly, where the segment ending at it
      // would give 1 * (1 - 2^54) + 2^54 = 0.
      {"kept point on its own segment", {0x1p54, 1.0, 1.0}, 0, 0, 1.0, 3, 32, 0.0},
      {"RDP NaN epsilon keeps the ends",
       {0.0, 9.0, -9.0, 9.0, -9.0, 0.0},
       0,
       0,
       kNaN,
       2,
       1,
       9.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> ts(c.vs.size());
    for (std::size_t i = 0; i < ts.size(); ++i)
      ts[i] = 10 * static_cast<std::int64_t>(i);
    CompressStats stats;
    compress_series(ts, c.vs, c.method, c.n_out, &stats, c.epsilon);
    EXPECT_EQ(stats.n_kept, c.n_kept);
    EXPECT_EQ(stats.quant_bits, c.quant_bits);
    EXPECT_EQ(stats.max_error, c.max_error);
  }
}

TEST(CompressSeries, RejectsWithoutTouchingStats) {
  constexpr double kBig = 1.7e308;
  struct Case {
    const char* name;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
    std::string message;  // empty: any message that begins "quorvel: "
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, "quorvel: empty input"},
      {"lengths",
       {0, 1},
       {1.0},
       "quorvel: timestamps and values have different lengths"},
      {"order",
       {0, 5, 5},
       {1.0, 2.0, 3.0},
       "quorvel: timestamps not strictly increasing at index 2"},
      {"NaN", {0, 1}, {1.0, kNaN}, "quorvel: non-finite value at index 1"},
      // Valid, but largest minus smallest value overflows: no finite range.
      {"spread overflows", {0, 1}, {-kBig, kBig}, ""},
      {"spread overflows, three points", {0, 1, 2}, {kBig, 0.0, -kBig}, ""},
  };
  for (const Case& c : cases) {
    for (int method : {0, 1, 2}) {
      SCOPED_TRACE(std::string(c.name) + ", method " + std::to_string(method));
      CompressStats stats{7, 7, 7, 7, 7.0, 7.0, 7};
      const std::string message = thrown_message<std::invalid_argument>(
          [&] { compress_series(c.ts, c.vs, method, 2, &stats, 0.5); });
      if (c.message.empty()) {
        EXPECT_NO_THROW(validate_series(c.ts, c.vs));
        EXPECT_TRUE(testing::starts_with_quorvel(message)) << message;
      } else {
        EXPECT_EQ(message, c.message);
      }
      EXPECT_EQ(stats.n_input, 7u);
      EXPECT_EQ(stats.n_kept, 7u);
      EXPECT_EQ(stats.bytes_raw, 7u);
      EXPECT_EQ(stats.bytes_compressed, 7u);
      EXPECT_EQ(stats.ratio, 7.0);
      EXPECT_EQ(stats.max_error, 7.0);
      EXPECT_EQ(stats.quant_bits, 7);
    }
  }
}

// 2^32 points do not fit the header's counts. The spans lie over an untouched,
// read-only anonymous mapping that reads as zeros: were the series validated
// first, the message would report equal timestamps at index 1.
TEST(CompressSeries, RefusesMorePointsThanTheHeaderCountsBeforeAnyWork) {
  constexpr std::size_t n = std::size_t{1} << 32;
  constexpr std::size_t bytes = n * sizeof(std::int64_t);
  void* base = mmap(nullptr, bytes, PROT_READ,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) GTEST_SKIP() << "cannot reserve 32 GiB of address space";
  struct Unmap {
    void* p;
    ~Unmap() { munmap(p, bytes); }
  } unmap{base};
  const std::span<const std::int64_t> ts(static_cast<const std::int64_t*>(base), n);
  const std::span<const double> vs(static_cast<const double*>(base), n);
  for (int method : {0, 1, 2}) {
    SCOPED_TRACE(method);
    CompressStats stats;
    const std::string message = thrown_message<std::invalid_argument>(
        [&] { compress_series(ts, vs, method, 10, &stats, 0.5); });
    EXPECT_TRUE(testing::starts_with_quorvel(message)) << message;
    EXPECT_EQ(message.find("strictly increasing"), std::string::npos) << message;
    EXPECT_EQ(stats.n_input, 0u);
  }
  // The lengths are compared first: more than 2^32 - 1 timestamps beside five
  // values are a length mismatch.
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { compress_series(ts, vs.first(5), 0, 0, nullptr, 0.5); }),
            "quorvel: timestamps and values have different lengths");
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { check_series_sizes(n, n); }),
            "quorvel: too many points for one stream (at most 4294967295)");
  EXPECT_NO_THROW(check_series_sizes(n - 1, n - 1));
}

// A finite positive tolerance so small that value_range / tolerance overflows
// asks for the finest codes; zero, negative, NaN and infinite ones for the
// coarsest.
TEST(CompressSeries, TinyTolerancesGiveThirtyTwoBits) {
  const std::vector<std::int64_t> ts = {0, 1, 2, 3};
  const std::vector<double> vs = {15.0, 25.0, 16.0, 24.0};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double epsilon;
    int bits;
  };
  for (const Case c : {Case{1e-300, 32}, Case{1e-308, 32}, Case{5e-324, 32},
                       Case{0.0, 1}, Case{-5e-324, 1}, Case{kNaN, 1}, Case{inf, 1}}) {
    SCOPED_TRACE(c.epsilon);
    CompressStats stats;
    compress_series(ts, vs, kMethodRdp, 0, &stats, c.epsilon);
    EXPECT_EQ(stats.quant_bits, c.bits);
    if (c.bits == 32) {
      EXPECT_LE(stats.max_error, 10.0 / 4294967295.0);
    }
  }
}

// A kept spread so small that (2^quant_bits - 1) / value_range overflows:
// every code is 0, every decoded value is value_min, and max_error is measured
// against exactly that.
TEST(CompressSeries, SpreadTooSmallForAFiniteScale) {
  struct Case {
    std::vector<double> vs;  // at timestamps 0, 10, 20, ...
    double epsilon;          // RDP; small enough to keep every point
    int quant_bits;
  };
  const std::vector<Case> cases = {
      {{0.0, 1e-310}, 0.5, 1},     {{1e-310, 0.0}, 0.5, 1},
      {{0.0, 5e-324}, 0.5, 1},     {{5e-324, 0.0, 5e-324}, -1.0, 1},
      {{0.0, 1e-300}, 1e-310, 32},  // 10^10 levels, capped at 32 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vs[1]);
    const std::size_t n = c.vs.size();
    std::vector<std::int64_t> ts(n);
    for (std::size_t i = 0; i < n; ++i) ts[i] = 10 * static_cast<std::int64_t>(i);
    CompressStats stats;
    const Bytes stream = compress_series(ts, c.vs, 0, 0, &stats, c.epsilon);
    ASSERT_EQ(stats.n_kept, n);
    EXPECT_EQ(stats.quant_bits, c.quant_bits);
    const double value_min = *std::min_element(c.vs.begin(), c.vs.end());
    const double value_max = *std::max_element(c.vs.begin(), c.vs.end());
    EXPECT_EQ(header_of(stream).value_min, value_min);
    EXPECT_EQ(header_of(stream).value_range, value_max - value_min);
    for (std::size_t j = 0; j < n; ++j)
      EXPECT_EQ(stream[testing::kHeaderBytes + j], 0x00) << j;
    const Series decoded = decode(stream);
    double expected_error = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(decoded.values[j], value_min) << j;
      expected_error = std::max(expected_error, std::fabs(c.vs[j] - value_min));
    }
    EXPECT_EQ(stats.max_error, expected_error);
  }
}

// Kept timestamps more than 2^63 apart: the line between them is evaluated
// without signed overflow, at a sensible fraction, and the difference is
// written as its unsigned 64-bit value.
TEST(CompressSeries, TimeDifferencesBeyondTheSignedRange) {
  const std::vector<std::int64_t> ts = {kMin + 1, 0, kMax};
  const std::vector<double> vs = {0.0, 5.0, 10.0};
  for (int method : {0, 1, 2}) {
    SCOPED_TRACE(method);
    CompressStats stats;
    const Bytes stream = compress_series(ts, vs, method, 2, &stats, 0.5);
    const Series decoded = decode(stream);
    EXPECT_EQ(decoded.timestamps, (std::vector<std::int64_t>{kMin + 1, kMax}));
    ASSERT_EQ(decoded.values.size(), 2u);
    EXPECT_EQ(decoded.values[0], 0.0);
    EXPECT_NEAR(decoded.values[1], 10.0, 1.0);
    EXPECT_TRUE(std::isfinite(stats.max_error));
    EXPECT_LE(stats.max_error, 0.5);
  }
  // VW: the middle point lies on the line (fraction 1/2), the tolerance falls
  // back to 1e-5, and codes 0 and 2^20 - 1 reconstruct both ends exactly.
  CompressStats stats;
  const Bytes stream = compress_series(ts, vs, 1, 2, &stats, 0.0);
  EXPECT_EQ(stats.quant_bits, 20);
  EXPECT_EQ(stats.max_error, 0.0);
  EXPECT_EQ(stream.size(), 32u + 1 + 3 + 10 + 10);
}

// Random series through every method: the kept points are the kernel's, the
// header and statistics agree with the stream, max_error is the largest
// deviation from the decoded curve, and quant_bits is the smallest width whose
// step fits the tolerance the method chose.
TEST(CompressSeries, RandomSeriesAgreeWithKernelsAndDecoder) {
  struct Run {
    int method;
    std::uint64_t n_out;
    double epsilon_fraction;  // of value_scale
  };
  testing::SeriesMaker maker(99);
  for (const testing::RandomSeries& s : maker.assortment(3, 300)) {
    const std::size_t n = s.timestamps.size();
    const double scale = testing::value_scale_of(s.values);
    const std::vector<Run> runs = {
        {0, 0, 0.01}, {0, 0, 0.2}, {1, 2, 0.0},      {1, n / 4, 0.0},
        {1, n, 0.0},  {2, 3, 0.0}, {2, n / 4, 0.05}, {2, n, 0.05},
    };
    for (const Run& r : runs) {
      SCOPED_TRACE(s.kind + ", n = " + std::to_string(n) + ", method " +
                   std::to_string(r.method) + ", n_out " + std::to_string(r.n_out));
      const double epsilon = r.epsilon_fraction * scale;
      CompressStats stats;
      const Bytes stream =
          compress_series(s.timestamps, s.values, r.method, r.n_out, &stats, epsilon);
      KeepMask mask;
      if (r.method == 0) mask = simplify_rdp(s.timestamps, s.values, epsilon, scale);
      if (r.method == 1) mask = simplify_vw(s.timestamps, s.values, r.n_out, scale);
      if (r.method == 2) mask = simplify_rdpn(s.timestamps, s.values, r.n_out, scale);
      std::vector<std::int64_t> kept_ts;
      std::vector<double> kept_vs;
      for (std::size_t i : testing::kept_indices(mask)) {
        kept_ts.push_back(s.timestamps[i]);
        kept_vs.push_back(s.values[i]);
      }
      const std::size_t m = kept_ts.size();

      EXPECT_EQ(stats.n_input, n);
      EXPECT_EQ(stats.n_kept, m);
      EXPECT_EQ(stats.bytes_raw, 16 * n);
      EXPECT_EQ(stats.bytes_compressed, stream.size());
      EXPECT_EQ(stats.ratio,
                static_cast<double>(16 * n) / static_cast<double>(stream.size()));
      ASSERT_GE(stream.size(), 32u);
      EXPECT_EQ(header_of(stream).method, r.method);
      EXPECT_EQ(header_of(stream).quant_bits, stats.quant_bits);
      const double value_min = *std::min_element(kept_vs.begin(), kept_vs.end());
      const double value_range =
          *std::max_element(kept_vs.begin(), kept_vs.end()) - value_min;
      EXPECT_EQ(header_of(stream).value_min, value_min);
      EXPECT_EQ(header_of(stream).value_range, value_range);

      const Series decoded = decode(stream);
      ASSERT_EQ(decoded.timestamps, kept_ts);
      double max_error = 0.0;
      double drop_error = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double r_i =
            interpolate_at(decoded.timestamps, decoded.values, s.timestamps[i]);
        max_error = std::max(max_error, std::fabs(s.values[i] - r_i));
        if (!mask.test(i)) {
          const double l_i = interpolate_at(kept_ts, kept_vs, s.timestamps[i]);
          drop_error = std::max(drop_error, std::fabs(s.values[i] - l_i));
        }
      }
      EXPECT_EQ(stats.max_error, max_error);

      double quant_epsilon = epsilon;
      if (r.method != 0) {
        quant_epsilon = drop_error > 0 ? drop_error
                        : epsilon > 0  ? epsilon
                                       : scale / 1e6;
      }
      if (value_range > 0) {
        const int bits = stats.quant_bits;
        auto step = [&](int b) {
          return value_range / static_cast<double>((std::uint64_t{1} << b) - 1);
        };
        ASSERT_GE(bits, 1);
        ASSERT_LE(bits, 32);
        if (bits < 32) {
          EXPECT_LE(step(bits), quant_epsilon * (1 + 1e-12));
        }
        if (bits > 1) {
          EXPECT_GT(step(bits - 1), quant_epsilon * (1 - 1e-12));
        }
      } else {
        EXPECT_EQ(stats.quant_bits, 1);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// A raw method code selects its method by its low byte alone.
TEST(MethodOfCode, LowByteSelects) {
  struct Case {
    int code;
    Method method;
  };
  for (const Case c :
       {Case{0, Method::rdp}, Case{1, Method::vw}, Case{2, Method::rdpn},
        Case{3, Method::bounded}, Case{4, Method::rdp}, Case{9, Method::rdp},
        Case{0x102, Method::rdpn}, Case{0x7FFFFF03, Method::bounded},
        Case{-1, Method::rdp}, Case{-255, Method::vw}}) {
    EXPECT_EQ(method_of_code(c.code), c.method) << c.code;
  }
}

}  // namespace
}  // namespace quorvel
