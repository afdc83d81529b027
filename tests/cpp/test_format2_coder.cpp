// Format 2's entropy coder: bits and integers come back as they went in,
// whatever their probabilities, and the stream ends in the fewest bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

#include "format2/coding.hpp"
#include "format2/int_coder.hpp"
#include "format2/plain_code.hpp"
#include "format2/range_coder.hpp"

namespace quorvel::detail::f2 {
namespace {

// Bits drawn with a skew that changes along the stream, some under adaptive
// models (several contexts) and some direct, decode to the same bits.
TEST(Format2Coder, BitsRoundTrip) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 random(seed);
    const std::size_t n = 20000;
    std::vector<unsigned> bits(n), kinds(n);
    std::vector<std::uint32_t> direct(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t r = random();
      kinds[i] = static_cast<unsigned>(r % 5);
      // Skewed towards 0 in the first half, towards 1 in the second.
      const unsigned skew = i < n / 2 ? 60 : 4;
      bits[i] = (r >> 8) % 64 < skew ? 0 : 1;
      direct[i] = static_cast<std::uint32_t>(r >> 32);
    }
    RangeEncoder enc;
    BitModel models[4];
    for (std::size_t i = 0; i < n; ++i) {
      if (kinds[i] == 4)
        enc.encode_direct(direct[i] & 0x7FF, 11);
      else
        enc.encode(models[kinds[i]], bits[i]);
    }
    const std::vector<std::uint8_t> bytes = enc.finish();
    RangeDecoder dec(bytes.data(), bytes.size());
    BitModel decoding[4];
    for (std::size_t i = 0; i < n; ++i) {
      if (kinds[i] == 4)
        ASSERT_EQ(dec.decode_direct(11), direct[i] & 0x7FF) << i;
      else
        ASSERT_EQ(dec.decode(decoding[kinds[i]]), bits[i]) << i;
    }
  }
}

// A long run of the likely bit costs next to nothing: the probabilities reach
// their limit, and the ending takes at most a few bytes.
TEST(Format2Coder, RunsCostLittleAndEndsAreShort) {
  RangeEncoder enc;
  BitModel model;
  for (int i = 0; i < 100000; ++i) enc.encode(model, 0);
  EXPECT_LE(enc.finish().size(), 24u);
  RangeEncoder empty;
  EXPECT_EQ(empty.finish().size(), 0u);
  BitModel edge;
  for (int i = 0; i < 2000; ++i) edge.update(1);
  EXPECT_GE(edge.p0(), 1u);
  for (int i = 0; i < 2000; ++i) edge.update(0);
  EXPECT_LE(edge.p0(), 65535u);
}

TEST(Format2Coder, IntegersRoundTripAtEveryWidth) {
  std::vector<std::int64_t> values = {0,
                                      1,
                                      -1,
                                      2,
                                      -2,
                                      3,
                                      1000,
                                      -1000,
                                      std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::min() + 1};
  for (int k = 0; k < 64; ++k) {
    values.push_back(static_cast<std::int64_t>(std::uint64_t{1} << k));
    values.push_back(-static_cast<std::int64_t>((std::uint64_t{1} << k) >> 1) - 1);
  }
  std::mt19937_64 random(9);
  for (int i = 0; i < 3000; ++i)
    values.push_back(static_cast<std::int64_t>(random() >> (random() % 64)));
  std::vector<std::uint64_t> unsigned_values = {
      0, 1, std::numeric_limits<std::uint64_t>::max(), std::uint64_t{1} << 63};
  for (std::int64_t v : values)
    unsigned_values.push_back(static_cast<std::uint64_t>(v));

  RangeEncoder enc;
  IntModel a, b;
  for (std::size_t i = 0; i < values.size(); ++i)
    encode_signed(enc, a, static_cast<unsigned>(i % kContexts),
                  static_cast<unsigned>(i % 3), values[i]);
  for (std::size_t i = 0; i < unsigned_values.size(); ++i)
    encode_unsigned(enc, b, static_cast<unsigned>(i % kContexts), unsigned_values[i]);
  const std::vector<std::uint8_t> bytes = enc.finish();
  RangeDecoder dec(bytes.data(), bytes.size());
  IntModel c, d;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(static_cast<std::int64_t>(
                  decode_signed(dec, c, static_cast<unsigned>(i % kContexts),
                                static_cast<unsigned>(i % 3))),
              values[i])
        << i;
  }
  for (std::size_t i = 0; i < unsigned_values.size(); ++i)
    ASSERT_EQ(decode_unsigned(dec, d, static_cast<unsigned>(i % kContexts)),
              unsigned_values[i])
        << i;
}

// Decoding arbitrary bytes is bounded: it reads zeros past the end and
// always yields integers, never more than 64 bits' worth.
TEST(Format2Coder, ArbitraryBytesDecodeToSomething) {
  std::mt19937_64 random(4);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(random() % 16));
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    RangeDecoder dec(bytes.data(), bytes.size());
    IntModel m;
    for (int i = 0; i < 100; ++i) decode_signed(dec, m, 0, 0);
  }
}

// Exp-Golomb codes come back at every order, from 0 to the largest value a
// caller codes, in the bits their size says; a decoder refuses a run of 64
// zeros and a code past 64 bits instead of wrapping.
TEST(Format2Coder, PlainCodesRoundTripInTheirSize) {
  constexpr std::uint64_t kTop = ~std::uint64_t{0} - 1;
  const std::uint64_t xs[] = {
      0, 1, 2, 3, 1000, std::uint64_t{1} << 40, (std::uint64_t{1} << 63) - 1, kTop};
  for (unsigned k : {0u, 1u, 5u, 31u, 32u, 33u, 63u}) {
    SCOPED_TRACE(k);
    RangeEncoder enc;
    std::uint64_t bits = 0;
    for (std::uint64_t x : xs) {
      put_exp_golomb<BinaryCoding>(enc, x, k);
      bits += exp_golomb_bits(x, k);
    }
    const std::vector<std::uint8_t> bytes = enc.finish();
    // Direct bits cost one bit each; the end adds a few bytes at most.
    EXPECT_LE(bytes.size(), (bits + 7) / 8 + 5);
    RangeDecoder dec(bytes.data(), bytes.size());
    for (std::uint64_t x : xs) {
      std::uint64_t back = 0;
      ASSERT_TRUE((get_exp_golomb<BinaryCoding>(dec, k, back)));
      EXPECT_EQ(back, x);
    }
  }
  // The order chosen costs the bits it says, within two bits a value of the
  // best order's: values near 2^20 want an order near 20.
  const std::uint64_t near[] = {1u << 20, (1u << 20) + 12345, (1u << 21) - 1, 0};
  const PlainChoice choice = best_exp_golomb(near);
  EXPECT_GE(choice.order, 17u);
  EXPECT_LE(choice.order, 21u);
  std::uint64_t fewest = ~std::uint64_t{0}, chosen = 0;
  for (unsigned k = 0; k < 64; ++k) {
    std::uint64_t bits = kPlainOrderBits;
    for (std::uint64_t x : near) bits += exp_golomb_bits(x, k);
    fewest = std::min(fewest, bits);
    if (k == choice.order) chosen = bits;
  }
  EXPECT_EQ(choice.bits, chosen);
  EXPECT_LE(choice.bits, fewest + 2 * std::size(near));

  const std::vector<std::uint8_t> zeros(16, 0);
  RangeDecoder all_zeros(zeros.data(), zeros.size());
  std::uint64_t x = 0;
  EXPECT_FALSE((get_exp_golomb<BinaryCoding>(all_zeros, 0, x)));
  // q = 2^63 + ... under order 2: (q - 1) << 2 leaves 64 bits.
  RangeEncoder wide;
  put_plain_bits<BinaryCoding>(wide, 0, 63);
  put_plain_bits<BinaryCoding>(wide, ~std::uint64_t{0}, 64);
  put_plain_bits<BinaryCoding>(wide, 0, 2);
  const std::vector<std::uint8_t> wide_bytes = wide.finish();
  RangeDecoder too_wide(wide_bytes.data(), wide_bytes.size());
  EXPECT_FALSE((get_exp_golomb<BinaryCoding>(too_wide, 2, x)));
}

}  // namespace
}  // namespace quorvel::detail::f2
