// The stream decoder: every failure message, the reading of each field, and
// round trips of the pipeline's streams, whole and truncated.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/stream.hpp"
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

const std::string kTooShort = "quorvel: corrupt stream (too short)";
const std::string kBadMagic = "quorvel: corrupt stream (bad magic)";
const std::string kVersion = "quorvel: corrupt stream (unsupported version)";
const std::string kNoPoints = "quorvel: corrupt stream (n_kept=0)";
const std::string kCorrupt = "quorvel: corrupt stream";

const Bytes kAllOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
const Bytes kOverlong = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81};
const Bytes kPayload3 = {0x00, 0x06, 0x05, 0x00, 0xE8, 0x07, 0xE8, 0x07};

Series decode(const Bytes& stream) {
  return decode_stream(stream.data(), stream.size());
}

Bytes patched(Bytes stream, std::size_t offset, std::uint8_t byte) {
  stream[offset] = byte;
  return stream;
}

std::string decode_failure(const Bytes& stream) {
  return thrown_message<std::runtime_error>([&] { decode(stream); });
}

TEST(DecodeStream, FailureMessages) {
  const Bytes& reference = testing::reference_stream();
  struct Case {
    const char* name;
    Bytes stream;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, kTooShort},
      {"31 bytes of a valid header", Bytes(reference.begin(), reference.begin() + 31),
       kTooShort},
      {"32 zero bytes", Bytes(32, 0), kBadMagic},
      {"magic QRVM", patched(reference, 3, 'M'), kBadMagic},
      {"bad magic before bad version", patched(patched(reference, 0, 'q'), 4, 2),
       kBadMagic},
      {"version 2", patched(reference, 4, 2), kVersion},
      {"version 0", patched(reference, 4, 0), kVersion},
      {"bad version before n_kept 0",
       patched(stream_header(0, 1, 0.0, 0.0, 0, 0), 4, 2), kVersion},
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
      {"quant_bits 64", patched(reference, 6, 64), kCorrupt},
      {"quant_bits 255", patched(reference, 6, 255), kCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_failure(c.stream), c.message);
  }
}

TEST(DecodeStream, FieldsAndReconstruction) {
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
       patched(patched(patched(reference, 5, 9), 7, 0xAB), 28, 200),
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
    const Series s = decode(c.stream);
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

TEST(DecodeStream, EveryTruncationOfTheReferenceFails) {
  const Bytes& reference = testing::reference_stream();
  for (std::size_t length = 0; length < reference.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(reference.begin(), reference.begin() + length);
    EXPECT_EQ(decode_failure(cut), length < 32 ? kTooShort : kCorrupt);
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
TEST(DecodeStream, HugeClaimFailsWithoutHugeAllocation) {
  Bytes claim = testing::reference_stream();
  for (std::size_t i = 24; i < 28; ++i) claim[i] = 0xFF;
  const long before = peak_virtual_kb();
  EXPECT_EQ(decode_failure(claim), kCorrupt);
  const long after = peak_virtual_kb();
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 1L << 20) << "peak grew by " << after - before << " kB";
}

// Streams written by the pipeline decode to the kept timestamps, each value
// within half a quantisation step; cut short anywhere in the payload they
// fail, and trailing bytes change nothing.
TEST(DecodeStream, RoundTripOfCompressedStreams) {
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
      const Series decoded = decode(stream);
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
        const std::string message =
            decode_failure(Bytes(stream.begin(), stream.begin() + length));
        ASSERT_EQ(message, kCorrupt) << "length " << length;
      }
      const Series padded = decode(concat(stream, {0x01, 0x02, 0x03}));
      EXPECT_EQ(padded.timestamps, decoded.timestamps);
      EXPECT_EQ(padded.values, decoded.values);
    }
  }
}

// The decoder picks its implementation by processor; every path available
// here must check and decode streams of every shape to the same points as the
// portable one: long varints (negative first timestamp, huge steps), wide and
// narrow codes, codes beyond quant_bits, every count modulo the paths' group
// sizes, and long runs of identical varint lengths.
TEST(DecodeStream, EveryPathMatches) {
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
    Bytes payload;
    std::vector<std::uint8_t> times;
    for (int i = 0; i < 40; ++i) {
      const int length = 1 + (i * 7) % 10;
      for (std::vector<std::uint8_t>* section :
           {static_cast<std::vector<std::uint8_t>*>(&payload), &times}) {
        for (int k = 0; k + 1 < length; ++k)
          section->push_back(static_cast<std::uint8_t>(0x80 | ((i + k) & 0x7F)));
        section->push_back(static_cast<std::uint8_t>(length == 10 ? 1 : i & 0x7F));
      }
    }
    payload.insert(payload.end(), times.begin(), times.end());
    streams.push_back(concat(stream_header(0, 20, -1.0, 3.0, 40, 40), payload));
  }
  const detail::DecodePath paths[] = {detail::DecodePath::portable,
                                      detail::DecodePath::pext,
                                      detail::DecodePath::avx512};
  for (const Bytes& stream : streams) {
    const CheckedStream expected = detail::check_stream_on(
        detail::DecodePath::portable, stream.data(), stream.size());
    std::vector<std::int64_t> ts_portable(expected.n_kept);
    std::vector<double> vs_portable(expected.n_kept);
    detail::decode_checked_stream_on(detail::DecodePath::portable, stream.data(),
                                     expected, ts_portable.data(), vs_portable.data());
    for (const detail::DecodePath path : paths) {
      if (!detail::decode_path_available(path)) continue;
      SCOPED_TRACE(static_cast<int>(path));
      const CheckedStream shape =
          detail::check_stream_on(path, stream.data(), stream.size());
      EXPECT_EQ(shape.n_kept, expected.n_kept);
      EXPECT_EQ(shape.timestamps_offset, expected.timestamps_offset);
      EXPECT_EQ(shape.payload_end, expected.payload_end);
      EXPECT_EQ(shape.codes_splits, expected.codes_splits);
      EXPECT_EQ(shape.timestamps_splits, expected.timestamps_splits);
      std::vector<std::int64_t> ts(shape.n_kept);
      std::vector<double> vs(shape.n_kept);
      detail::decode_checked_stream_on(path, stream.data(), shape, ts.data(),
                                       vs.data());
      EXPECT_EQ(ts, ts_portable);
      ASSERT_EQ(vs.size(), vs_portable.size());
      for (std::size_t i = 0; i < vs.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(vs[i]),
                  std::bit_cast<std::uint64_t>(vs_portable[i]))
            << i;
      }
    }
  }
}

// Every path rejects damaged streams with the same message: a run of ten
// continuation bytes or a truncation at every position of a section.
TEST(DecodeStream, EveryPathRejectsTheSameStreams) {
  std::vector<std::int64_t> ts(200);
  std::vector<double> vs(200);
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
    const std::string expected = thrown_message<std::runtime_error>([&] {
      detail::check_stream_on(detail::DecodePath::portable, bad.data(), bad.size());
    });
    for (const detail::DecodePath path :
         {detail::DecodePath::pext, detail::DecodePath::avx512}) {
      if (!detail::decode_path_available(path)) continue;
      EXPECT_EQ(thrown_message<std::runtime_error>(
                    [&] { detail::check_stream_on(path, bad.data(), bad.size()); }),
                expected);
    }
  }
}

}  // namespace
}  // namespace quorvel
