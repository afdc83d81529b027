// Stream primitives: varints, zigzag and the reconstruction rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quorvel/quorvel.hpp"
#include "reference.hpp"
#include "format1/stream.hpp"

namespace quorvel::detail {
namespace {

// Checks the byte-level pieces of the stream against hand-worked values. Signed steps pass through
// zigzag, which yields small unsigned numbers for small magnitudes of either sign, and then
// through the varint writer, seven bits per byte with the lowest group first. Header fields are
// checked both as raw bytes and read back, and the value decoder turns codes into doubles from a
// width, a minimum and a range. The tests share no state.
TEST(Varint, MinimalEncodingsAndRoundTrip) {
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> bytes;
  };
  // 1000 is 7 * 128 + 104, so 104 comes first with the continuation bit set (0xE8), then 7. The
  // 64-bit maximum fills nine groups of seven bits and leaves one bit for a tenth byte, 0x01.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {1000, {0xE8, 0x07}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out;
    append_varint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(varint_size(c.value), c.bytes.size()) << c.value;
    // The reader starts at pos and advances it, so after one varint it must stand just past the
    // last byte.
    std::size_t pos = 0;
    std::uint64_t back = 0;
    ASSERT_TRUE(read_varint(out.data(), out.size(), pos, back)) << c.value;
    EXPECT_EQ(back, c.value);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(Varint, ReaderRefusesTruncatedAndOverlongInput) {
  // The first three inputs end before a byte without the continuation bit. Nine bytes carry 63
  // bits, so a tenth may add one bit and must end the number; the last two set its continuation
  // bit, and the final input is refused although it does terminate.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x80},
      {0xFF, 0xFF},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81},
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00},
  };
  for (const auto& bytes : bad) {
    std::size_t pos = 0;
    std::uint64_t value = 0;
    EXPECT_FALSE(read_varint(bytes.data(), bytes.size(), pos, value)) << bytes.size();
    EXPECT_LE(pos, bytes.size());
  }
  // Non-minimal encodings are accepted.
  const std::uint8_t zero[] = {0x80, 0x00};
  std::size_t pos = 0;
  // Starts at 1 so that the 0 expected below must have been stored by the reader.
  std::uint64_t value = 1;
  ASSERT_TRUE(read_varint(zero, 2, pos, value));
  EXPECT_EQ(value, 0u);
}

TEST(Zigzag, Boundaries) {
  struct Case {
    std::int64_t d;
    std::uint64_t z;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Non-negative d maps to 2d and negative d to -2d - 1, so the two extremes of int64 take the two
  // largest codes.
  const std::vector<Case> cases = {
      {0, 0},
      {-1, 1},
      {1, 2},
      {-2, 3},
      {2, 4},
      {4294967295, 8589934590u},
      {-4294967295, 8589934589u},
      {kMax, std::numeric_limits<std::uint64_t>::max() - 1},
      {kMin, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zigzag_encode(c.d), c.z) << c.d;
    EXPECT_EQ(zigzag_decode(c.z), c.d) << c.d;
  }
  // A full-width code step: 0 -> 2^32 - 1 is written as FE FF FF FF 1F.
  std::vector<std::uint8_t> out;
  // The zigzag value 2^33 - 2 has 33 bits: four groups of seven, then five bits, 0x1F.
  append_varint(out, zigzag_encode(4294967295));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0x1F}));
}

// The writer puts each field where the format says, and the reader takes it
// from there.
TEST(StreamHeader, FieldsAtTheirOffsets) {
  // Both counts exceed 2^31 - 1 and the range is subnormal, so a signed 32-bit read or a flush to
  // zero would show.
  const StreamHeader header{2, 17, -1.5, 0x1p-1070, 4000000000u, 4294967295u};
  std::vector<std::uint8_t> bytes(kHeaderSize);
  write_header(bytes.data(), header);
  // A round trip alone would miss an offset that writer and reader get wrong in the same way.
  EXPECT_EQ(bytes,
            testing::stream_header(2, 17, -1.5, 0x1p-1070, 4000000000u, 4294967295u));
  const StreamHeader back = read_header(bytes.data());
  EXPECT_EQ(back.method, header.method);
  EXPECT_EQ(back.quant_bits, header.quant_bits);
  EXPECT_EQ(back.value_min, header.value_min);
  EXPECT_EQ(back.value_range, header.value_range);
  EXPECT_EQ(back.n_kept, header.n_kept);
  EXPECT_EQ(back.n_input, header.n_input);
  // The reference stream's header, read back.
  const StreamHeader reference = read_header(testing::reference_stream().data());
  EXPECT_EQ(reference.method, 0);
  EXPECT_EQ(reference.quant_bits, 2);
  EXPECT_EQ(reference.value_min, 0.0);
  EXPECT_EQ(reference.value_range, 1.0);
  EXPECT_EQ(reference.n_kept, 3u);
  EXPECT_EQ(reference.n_input, 3u);
}

TEST(ValueDecoder, ReconstructionRule) {
  const ValueDecoder two_bits(2, 0.0, 1.0);
  EXPECT_FALSE(two_bits.constant());
  // Two bits give codes 0 to 3, so the scale is 2^2 - 1 and code 3 lands exactly on minimum plus
  // range.
  EXPECT_EQ(two_bits.quant_scale(), 3.0);
  EXPECT_EQ(two_bits(0), 0.0);
  EXPECT_EQ(two_bits(3), 1.0);
  // Zero width, zero or negative range: every code stands for value_min.
  for (const ValueDecoder& d : {ValueDecoder(0, 2.5, 1.0), ValueDecoder(8, 2.5, 0.0),
                                ValueDecoder(8, 2.5, -1.0)}) {
    EXPECT_TRUE(d.constant());
    EXPECT_EQ(d(0), 2.5);
    EXPECT_EQ(d(255), 2.5);
  }
  // A NaN range is not "<= 0": it scales, and gives NaN.
  const ValueDecoder nan_range(4, 0.0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(nan_range.constant());
  EXPECT_TRUE(std::isnan(nan_range(1)));
}

TEST(KeepMask, CountsOnlyItsFlags) {
  // If flags are packed in 64-bit words, 65 set flags must count as 65, not 128.
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 130u}) {
    EXPECT_EQ(KeepMask(n, true).count(), n);
    EXPECT_EQ(KeepMask(n).count(), 0u);
  }
  KeepMask mask(130);
  mask.set(0);
  mask.set(64);
  mask.set(129);
  EXPECT_EQ(mask.count(), 3u);
  EXPECT_TRUE(mask.test(64));
  EXPECT_FALSE(mask.test(63));
}

}  // namespace
}  // namespace quorvel::detail
