// The stream decoder: every failure message, the reading of each field, and
// round trips of the pipeline's streams, whole and truncated, once for every
// decoder path compiled in (those this processor lacks are skipped); and the
// table of paths.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "format1/decode/decode_choice.hpp"
#include "format1/decode/decode_paths.hpp"
#include "test_support.hpp"

namespace quorvel {
namespace {

using detail::DecodePath;
using testing::Bytes;
using testing::concat;
using testing::stream_header;
using testing::thrown_message;

using testing::kBadMagic;
using testing::kCorrupt;
using testing::kNoPoints;
using testing::kTooShort;
using testing::kVersion;

using testing::kMax;
using testing::kMin;
using testing::kNaN;

const Bytes kAllOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
const Bytes kOverlong = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81};
const Bytes kPayload3 = {0x00, 0x06, 0x05, 0x00, 0xE8, 0x07, 0xE8, 0x07};

Bytes patched(Bytes stream, std::size_t offset, std::uint8_t byte) {
  stream[offset] = byte;
  return stream;
}

// The stream in a buffer of exactly its size, so that AddressSanitizer
// reports a read one byte past its end.
std::unique_ptr<std::uint8_t[]> exact_copy(const Bytes& stream) {
  auto copy = std::make_unique<std::uint8_t[]>(stream.size());
  std::copy(stream.begin(), stream.end(), copy.get());
  return copy;
}

CheckedStream check_on(const DecodePath& path, const Bytes& stream) {
  return path.check_stream(exact_copy(stream).get(), stream.size());
}

Series decode_on(const DecodePath& path, const Bytes& stream) {
  const auto data = exact_copy(stream);
  const CheckedStream shape = path.check_stream(data.get(), stream.size());
  Series series;
  series.timestamps.resize(shape.n_kept);
  series.values.resize(shape.n_kept);
  path.decode_checked_stream(data.get(), shape, series.timestamps.data(),
                             series.values.data());
  return series;
}

std::string failure_on(const DecodePath& path, const Bytes& stream) {
  return thrown_message<std::runtime_error>([&] { check_on(path, stream); });
}

// Bit for bit, NaNs included.
void expect_same_points(const Series& got, const Series& expected) {
  EXPECT_EQ(got.timestamps, expected.timestamps);
  ASSERT_EQ(got.values.size(), expected.values.size());
  for (std::size_t i = 0; i < got.values.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.values[i]),
              std::bit_cast<std::uint64_t>(expected.values[i]))
        << i;
  }
}

// Series whose streams take every shape the paths treat differently.
std::vector<Bytes> assorted_streams() {
  testing::SeriesMaker maker(11);
  std::vector<Bytes> streams;
  for (const testing::RandomSeries& s : maker.assortment(4, 300)) {
    const std::size_t n = s.timestamps.size();
    for (int method : {0, 1, 2}) {
      for (double eps : {-1.0, 1e-9, 0.3}) {
        streams.push_back(
            compress_series(s.timestamps, s.values, method, n / 2 + 1, nullptr, eps));
      }
    }
  }
  // Every count from 1 to 70 on a regular grid, every point kept.
  for (std::size_t n = 1; n <= 70; ++n) {
    std::vector<std::int64_t> ts(n);
    std::vector<double> vs(n);
    for (std::size_t i = 0; i < n; ++i) {
      ts[i] = static_cast<std::int64_t>(i) * 1000;
      vs[i] = static_cast<double>((i * 7919) % 61);
    }
    streams.push_back(compress_series(ts, vs, kMethodVw, n, nullptr, -1.0));
  }
  const std::vector<std::int64_t> extremes = {kMin, -1, 0, kMax};
  streams.push_back(compress_series(extremes, std::vector<double>{0.0, 5.0, -3.0, 1e9},
                                    kMethodRdp, 0, nullptr, -1.0));
  // Codes wider than the header's quant_bits, one point per section half.
  streams.push_back(
      concat(stream_header(0, 2, 0.0, 1.0, 3, 3),
             {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x02, 0x80, 0x80, 0x01, 0x05, 0x7F}));
  // Forty points whose code steps and timestamp steps take every varint
  // length from 1 to 10 bytes, non-minimal encodings among them.
  {
    Bytes codes;
    Bytes times;
    for (int i = 0; i < 40; ++i) {
      const int length = 1 + (i * 7) % 10;
      for (Bytes* section : {&codes, &times}) {
        for (int k = 0; k + 1 < length; ++k)
          section->push_back(static_cast<std::uint8_t>(0x80 | ((i + k) & 0x7F)));
        section->push_back(static_cast<std::uint8_t>(length == 10 ? 1 : i & 0x7F));
      }
    }
    streams.push_back(
        concat(stream_header(0, 20, -1.0, 3.0, 40, 40), concat(codes, times)));
  }
  // Long streams of random varint lengths, mostly those of real streams (code
  // steps of 1 to 3 bytes, timestamp steps of 4 to 7) with every other length
  // mixed in, so that groups of every path meet varints that do not fit them,
  // at every offset and near the end of the payload.
  std::mt19937_64 rng(7);
  for (std::uint32_t n : {1u, 2u, 3u, 5u, 17u, 64u, 129u, 1000u, 4099u}) {
    for (int mix : {0, 1, 2}) {
      Bytes codes;
      Bytes times;
      for (std::uint32_t i = 0; i < n; ++i) {
        for (Bytes* section : {&codes, &times}) {
          const bool code = section == &codes;
          int length =
              code ? 1 + static_cast<int>(rng() % 3) : 4 + static_cast<int>(rng() % 4);
          if (mix == 1 && rng() % 8 == 0) length = 1 + static_cast<int>(rng() % 10);
          if (mix == 2) length = 1 + static_cast<int>(rng() % 10);
          for (int k = 0; k + 1 < length; ++k)
            section->push_back(static_cast<std::uint8_t>(0x80 | (rng() & 0x7F)));
          section->push_back(
              static_cast<std::uint8_t>(length == 10 ? rng() & 1 : rng() & 0x7F));
        }
      }
      streams.push_back(
          concat(stream_header(0, 32, -5.0, 1e6, n, n), concat(codes, times)));
    }
  }
  // Long runs of one length in each section: code steps of one byte (and
  // timestamp steps of five, as a regular grid has), two (and eight, the
  // most a pair of the vector paths holds), three or five (quads of wider
  // steps), with timestamp steps of nine and ten bytes that no pair holds.
  const std::pair<int, int> runs[] = {{1, 5}, {2, 8}, {3, 6}, {5, 9}, {1, 10}};
  for (const auto& [code_length, time_length] : runs) {
    const std::uint32_t n = 777;
    Bytes codes;
    Bytes times;
    for (std::uint32_t i = 0; i < n; ++i) {
      for (auto [section, length] :
           {std::pair{&codes, code_length}, std::pair{&times, time_length}}) {
        for (int k = 0; k + 1 < length; ++k)
          section->push_back(static_cast<std::uint8_t>(0x80 | (rng() & 0x7F)));
        section->push_back(
            static_cast<std::uint8_t>(length == 10 ? rng() & 1 : rng() & 0x7F));
      }
    }
    streams.push_back(
        concat(stream_header(0, 31, 2.0, 3.0, n, n), concat(codes, times)));
  }
  // The value rule at its edges, on a stream long enough for every path's
  // vectors: codes of every size and sign through widths of 1 to 63 bits, and
  // ranges and minimums that are infinite, NaN, subnormal or huge.
  {
    const std::uint32_t n = 300;
    Bytes codes;
    Bytes times;
    for (std::uint32_t i = 0; i < n; ++i) {
      const int length = 1 + static_cast<int>(rng() % 5);
      for (int k = 0; k + 1 < length; ++k)
        codes.push_back(static_cast<std::uint8_t>(0x80 | (rng() & 0x7F)));
      codes.push_back(static_cast<std::uint8_t>(rng() & 0x0F));
      times.push_back(static_cast<std::uint8_t>(1 + rng() % 100));
    }
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> rules[] = {
        {0.0, kNaN},    {0.0, inf},    {-inf, 1.0},       {kNaN, 1.0},
        {1e308, 1e308}, {0.0, 5e-324}, {-5e-324, 1e-300}, {-1e15, 0.5}};
    for (std::uint8_t quant_bits : {1, 17, 32, 63}) {
      for (const auto& [value_min, value_range] : rules) {
        streams.push_back(
            concat(stream_header(0, quant_bits, value_min, value_range, n, n),
                   concat(codes, times)));
      }
    }
  }
  // The streams the paths are timed on, to choose among them.
  for (Bytes& stream : detail::timing_streams()) streams.push_back(std::move(stream));
  return streams;
}

// The names of the paths, for the test names.
std::vector<const DecodePath*> every_path() {
  const auto paths = detail::decode_paths();
  return {paths.begin(), paths.end()};
}

class DecodePathTest : public ::testing::TestWithParam<const DecodePath*> {
 protected:
  void SetUp() override {
    if (!GetParam()->supported()) GTEST_SKIP() << "this processor lacks the path";
  }
  const DecodePath& path() const { return *GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Paths, DecodePathTest, ::testing::ValuesIn(every_path()),
                         [](const ::testing::TestParamInfo<const DecodePath*>& info) {
                           return std::string(info.param->name);
                         });

TEST_P(DecodePathTest, FailureMessages) {
  const Bytes& reference = testing::reference_stream();
  struct Case {
    const char* name;
    Bytes stream;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, kTooShort},
      {"31 bytes of a valid header", Bytes(reference.begin(), reference.begin() + 31),
       kTooShort},
      {"32 zero bytes", Bytes(32, 0), kBadMagic},
      {"magic QRVM", patched(reference, 3, 'M'), kBadMagic},
      {"bad magic before bad version",
       patched(patched(reference, 0, 'q'), testing::kVersionAt, 2), kBadMagic},
      {"version 2", patched(reference, testing::kVersionAt, 2), kVersion},
      {"version 0", patched(reference, testing::kVersionAt, 0), kVersion},
      {"bad version before n_kept 0",
       patched(stream_header(0, 1, 0.0, 0.0, 0, 0), testing::kVersionAt, 2), kVersion},
      {"n_kept 0, header only", stream_header(0, 1, 0.0, 0.0, 0, 1), kNoPoints},
      {"n_kept 0 with a payload",
       concat(stream_header(0, 1, 0.0, 0.0, 0, 1), kPayload3), kNoPoints},
      {"n_kept 1, no payload", stream_header(0, 1, 0.0, 0.0, 1, 1), kCorrupt},
      {"n_kept 1, no timestamp", concat(stream_header(0, 1, 0.0, 0.0, 1, 1), {0x00}),
       kCorrupt},
      {"n_kept 2, three varints",
       concat(stream_header(0, 1, 0.0, 1.0, 2, 2), {0, 0, 0}), kCorrupt},
      {"overlong value varint",
       concat(stream_header(0, 1, 0.0, 0.0, 1, 1), concat(kOverlong, {0x00})),
       kCorrupt},
      {"overlong timestamp varint",
       concat(stream_header(0, 1, 0.0, 0.0, 1, 1), concat({0x00}, kOverlong)),
       kCorrupt},
      {"continuation at the very end",
       concat(stream_header(0, 1, 0.0, 0.0, 1, 1), {0x00, 0x80}), kCorrupt},
      // 2^quant_bits would not fit 64 bits.
      {"quant_bits 64", patched(reference, testing::kQuantBitsAt, 64), kCorrupt},
      {"quant_bits 255", patched(reference, testing::kQuantBitsAt, 255), kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_on(path(), c.stream), c.message);
  }
}

TEST_P(DecodePathTest, FieldsAndReconstruction) {
  const Bytes& reference = testing::reference_stream();
  const std::vector<std::int64_t> ts3 = {0, 1000, 2000};
  auto with_value_rule = [&](std::uint8_t quant_bits, double range) {
    return concat(stream_header(0, quant_bits, 2.5, range, 3, 3), kPayload3);
  };
  auto constant = [](double v) { return std::vector<double>(3, v); };
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::int64_t> ts;
    std::vector<double> vs;
  };
  const std::vector<Case> cases = {
      {"reference stream", reference, ts3, {0.0, 1.0, 0.0}},
      {"trailing bytes ignored",
       concat(reference, {0xFF, 0x80, 0x00}),
       ts3,
       {0.0, 1.0, 0.0}},
      {"method 9, reserved and n_input not read",
       patched(patched(patched(reference, testing::kMethodAt, 9), testing::kReservedAt,
                       0xAB),
               testing::kNInputAt, 200),
       ts3,
       {0.0, 1.0, 0.0}},
      {"twenty-bit codes",
       concat(stream_header(2, 20, 0.0, 1.0, 3, 3),
              {0x00, 0xFE, 0xFF, 0x7F, 0xFD, 0xFF, 0x7F, 0x00, 0xE8, 0x07, 0xE8, 0x07}),
       ts3,
       {0.0, 1.0, 0.0}},
      {"full-width code step",
       concat(stream_header(0, 32, 0.0, 4294967295.0, 2, 2),
              {0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x1F, 0x00, 0x01}),
       {0, 1},
       {0.0, 4294967295.0}},
      {"quant_bits 0: all value_min", with_value_rule(0, 1.0), ts3, constant(2.5)},
      {"value_range 0: all value_min", with_value_rule(2, 0.0), ts3, constant(2.5)},
      {"value_range -1: all value_min", with_value_rule(2, -1.0), ts3, constant(2.5)},
      {"value_range NaN: NaN values", with_value_rule(2, kNaN), ts3, constant(kNaN)},
      {"value_range NaN, quant_bits 0", with_value_rule(0, kNaN), ts3, constant(2.5)},
      // quant_scale (2^63 - 1 as a double is 2^63) / 2^63 = 1: value = code.
      {"quant_bits 63",
       concat(stream_header(0, 63, 0.0, 0x1p63, 1, 1), {0x05, 0x00}),
       {0},
       {5.0}},
      // Ten-byte varints: 2^64 - 1, a code of 2^32 - 1 (its low 32 bits) and
      // the timestamp -1.
      {"ten-byte varints",
       concat(stream_header(0, 32, 0.0, 4294967295.0, 1, 1),
              concat(kAllOnes, kAllOnes)),
       {-1},
       {4294967295.0}},
      // Codes add modulo 2^32 and need not fit quant_bits; timestamps add
      // modulo 2^64 and need not increase.
      {"code 0 - 1 wraps",
       concat(stream_header(0, 2, 0.0, 3.0, 2, 2),
              concat({0x00, 0x01, 0x00}, kAllOnes)),
       {0, -1},
       {0.0, 4294967295.0}},
      {"timestamp past the top wraps",
       concat(stream_header(0, 1, 1.0, 0.0, 2, 2),
              {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}),
       {kMax, kMin},
       {1.0, 1.0}},
      {"non-minimal varints",
       concat(stream_header(0, 1, 1.0, 1.0, 1, 1),
              {0x81, 0x80, 0x00, 0x80, 0x80, 0x80, 0x00}),
       {0},
       {2.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Series s = decode_on(path(), c.stream);
    EXPECT_EQ(s.timestamps, c.ts);
    ASSERT_EQ(s.values.size(), c.vs.size());
    for (std::size_t i = 0; i < c.vs.size(); ++i) {
      if (std::isnan(c.vs[i])) {
        EXPECT_TRUE(std::isnan(s.values[i])) << i;
      } else {
        EXPECT_EQ(s.values[i], c.vs[i]) << i;
      }
    }
  }
}

TEST_P(DecodePathTest, EveryTruncationOfTheReferenceFails) {
  const Bytes& reference = testing::reference_stream();
  for (std::size_t length = 0; length < reference.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(reference.begin(), reference.begin() + length);
    EXPECT_EQ(failure_on(path(), cut), length < 32 ? kTooShort : kCorrupt);
  }
}

// Peak virtual memory of this process, in kB (Linux).
long peak_virtual_kb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmPeak:") {
      status >> value;
      break;
    }
  }
  return value;
}

// The header may claim 4294967295 points that the 8 payload bytes cannot
// hold: the decoder fails on the payload without reserving storage for the
// claim (32 GiB of doubles would raise the peak, or fail to allocate).
TEST_P(DecodePathTest, HugeClaimFailsWithoutHugeAllocation) {
  Bytes claim = testing::reference_stream();
  for (std::size_t i = 0; i < 4; ++i) claim[testing::kNKeptAt + i] = 0xFF;
  const long before = peak_virtual_kb();
  EXPECT_EQ(failure_on(path(), claim), kCorrupt);
  const long after = peak_virtual_kb();
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 1L << 20) << "peak grew by " << after - before << " kB";
}

// Streams written by the pipeline decode to the kept timestamps, each value
// within half a quantisation step; cut short anywhere in the payload they
// fail, and trailing bytes change nothing.
TEST_P(DecodePathTest, RoundTripOfCompressedStreams) {
  testing::SeriesMaker maker(5);
  for (const testing::RandomSeries& s : maker.assortment(3, 200)) {
    const std::size_t n = s.timestamps.size();
    for (int method : {0, 1, 2}) {
      SCOPED_TRACE(s.kind + ", n = " + std::to_string(n) + ", method " +
                   std::to_string(method));
      CompressStats stats;
      const Bytes stream =
          compress_series(s.timestamps, s.values, method, n / 3 + 2, &stats,
                          0.02 * testing::value_scale_of(s.values));
      const Series decoded = decode_on(path(), stream);
      ASSERT_EQ(decoded.timestamps.size(), stats.n_kept);
      ASSERT_EQ(decoded.values.size(), stats.n_kept);
      EXPECT_EQ(decoded.timestamps.front(), s.timestamps.front());
      EXPECT_EQ(decoded.timestamps.back(), s.timestamps.back());
      double lo = std::numeric_limits<double>::infinity();
      double hi = -lo;
      std::vector<double> originals;
      for (std::int64_t t : decoded.timestamps) {
        const auto it = std::lower_bound(s.timestamps.begin(), s.timestamps.end(), t);
        ASSERT_TRUE(it != s.timestamps.end() && *it == t) << t;
        const double v = s.values[static_cast<std::size_t>(it - s.timestamps.begin())];
        originals.push_back(v);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      const double half_step =
          (hi - lo) / static_cast<double>((std::uint64_t{1} << stats.quant_bits) - 1) /
          2;
      for (std::size_t j = 0; j < originals.size(); ++j)
        EXPECT_LE(std::fabs(decoded.values[j] - originals[j]), half_step * (1 + 1e-9))
            << j;

      for (std::size_t length = 32; length < stream.size(); ++length) {
        ASSERT_EQ(failure_on(path(), Bytes(stream.begin(), stream.begin() + length)),
                  kCorrupt)
            << "length " << length;
      }
      const Series padded = decode_on(path(), concat(stream, {0x01, 0x02, 0x03}));
      expect_same_points(padded, decoded);
    }
  }
}

// Every path checks and decodes streams of every shape to the same shape and
// the same points as the portable one: long varints (negative first
// timestamp, huge steps), wide and narrow codes, codes beyond quant_bits,
// every count modulo the paths' group sizes, varints that do not fit a
// path's groups at every offset, and runs of identical varint lengths.
TEST_P(DecodePathTest, MatchesThePortablePath) {
  for (const Bytes& stream : assorted_streams()) {
    const CheckedStream shape = check_on(path(), stream);
    EXPECT_EQ(shape, check_on(detail::kPortablePath, stream));
    expect_same_points(decode_on(path(), stream),
                       decode_on(detail::kPortablePath, stream));
  }
}

// Bytes after the payload change nothing on any path, even a run of ten or
// more continuation bytes: after the last timestamp varint, in the same
// 64-byte block as it or in the short tail of the stream.
TEST_P(DecodePathTest, IgnoresWhatFollowsThePayload) {
  for (const Bytes& stream : assorted_streams()) {
    const Series decoded = decode_on(path(), stream);
    for (std::size_t extra : {1, 9, 10, 40, 64, 70}) {
      SCOPED_TRACE(extra);
      const Bytes longer = concat(stream, Bytes(extra, 0xFF));
      EXPECT_EQ(check_on(path(), longer), check_on(path(), stream));
      expect_same_points(decode_on(path(), longer), decoded);
    }
  }
}

// Every path rejects damaged streams with the same message: a run of ten
// continuation bytes or a truncation at every position of a section, in a
// stream long enough for the paths' whole blocks.
TEST_P(DecodePathTest, RejectsWhatThePortablePathRejects) {
  std::vector<std::int64_t> ts(2000);
  std::vector<double> vs(2000);
  for (std::size_t i = 0; i < ts.size(); ++i) {
    ts[i] = static_cast<std::int64_t>(i * i) * 977;
    vs[i] = static_cast<double>(i % 17);
  }
  const Bytes stream = compress_series(ts, vs, kMethodVw, ts.size(), nullptr, -1.0);
  std::vector<Bytes> damaged;
  for (std::size_t cut = 32; cut < stream.size(); cut += 7) {
    damaged.emplace_back(stream.begin(), stream.begin() + static_cast<long>(cut));
  }
  for (std::size_t at = 32; at + 10 <= stream.size(); at += 13) {
    Bytes run = stream;
    for (std::size_t k = 0; k < 10; ++k) run[at + k] |= 0x80;
    damaged.push_back(run);
  }
  for (const Bytes& bad : damaged) {
    EXPECT_EQ(failure_on(path(), bad), failure_on(detail::kPortablePath, bad));
  }
}

TEST(DecodePaths, OneTable) {
  const auto paths = detail::decode_paths();
  ASSERT_FALSE(paths.empty());
  std::set<std::string> names;
  for (const DecodePath* path : paths) {
    EXPECT_TRUE(names.insert(path->name).second) << path->name;
  }
  // The last path runs anywhere (test_decode_choice.cpp: which one dispatch
  // takes).
  EXPECT_EQ(paths.back(), &detail::kPortablePath);
  EXPECT_TRUE(detail::kPortablePath.supported());
#if defined(__x86_64__) && defined(__GNUC__)
  EXPECT_EQ(names, (std::set<std::string>{"avx512", "avx2", "bmi2", "portable"}));
#endif
}

// The public entry points decode as the chosen path does, and decode_stream
// is check_stream followed by decode_checked_stream.
TEST(DecodeStream, TakesTheChosenPath) {
  for (const Bytes& stream : assorted_streams()) {
    const Series series = decode_stream(stream.data(), stream.size());
    expect_same_points(series, decode_on(detail::best_decode_path(), stream));
    const CheckedStream shape = check_stream(stream.data(), stream.size());
    EXPECT_EQ(shape, check_on(detail::best_decode_path(), stream));
    Series two_steps;
    two_steps.timestamps.resize(shape.n_kept);
    two_steps.values.resize(shape.n_kept);
    decode_checked_stream(stream.data(), shape, two_steps.timestamps.data(),
                          two_steps.values.data());
    expect_same_points(two_steps, series);
  }
  EXPECT_EQ(thrown_message<std::runtime_error>([] { decode_stream(nullptr, 0); }),
            kTooShort);
}

}  // namespace
}  // namespace quorvel
