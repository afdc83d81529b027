// Integers through the range coder: each is split into binary decisions, each
// decision coded under an adaptive model chosen by its place in the split and
// by a context the caller gives (docs/format2.md, "Integers").
//
// An unsigned u: a flag "u is 0"; otherwise L = bit_width(u) (1 to 64) in
// unary (L - 1 ones, then a zero unless L is 64), then the L - 1 bits of u
// below its leading one, highest first: the first 12 adaptive by L and their
// position (the second also by the first), the rest at probability one half. A signed
// r: the flag "r is 0", then its sign (adaptive, by context and the previous sign),
// then |r| as above without the zero flag. Magnitudes are handled in unsigned 64-bit
// arithmetic, so every int64 codes (including the most negative), and the decoder
// cannot overflow: a damaged stream decodes to some integer, which the caller checks.
#pragma once

#include <bit>
#include <cstdint>

#include "format2/range_coder.hpp"

namespace quorvel::detail::f2 {

inline constexpr unsigned kContexts = 16;
inline constexpr unsigned kMantissaPositions = 12;

// The models of one kind of integer (time offsets, residuals, knot gaps, ...).
struct IntModel {
  BitModel zero[kContexts];
  BitModel sign[kContexts][3];
  BitModel length[kContexts][64];
  // By L, by position, and for the second position by the bit above it.
  BitModel mantissa[65][kMantissaPositions][2];
};

// The context of an integer from the sizes of the two before it: small for a
// run of small values, larger after large ones.
inline unsigned magnitude_context(std::uint64_t previous, std::uint64_t before) {
  const std::uint64_t s = previous + before;
  const auto width =
      static_cast<unsigned>(std::bit_width(s < previous ? ~std::uint64_t{0} : s));
  return width < kContexts - 1 ? width : kContexts - 1;
}

inline std::uint64_t magnitude_of(std::int64_t r) {
  const auto u = static_cast<std::uint64_t>(r);
  return r < 0 ? 0 - u : u;
}

inline void encode_magnitude(RangeEncoder& rc, IntModel& m, unsigned ctx,
                             std::uint64_t a) {  // a >= 1
  const auto length = static_cast<unsigned>(std::bit_width(a));
  for (unsigned j = 0; j + 1 < length; ++j) rc.encode(m.length[ctx][j], 1);
  if (length < 64) rc.encode(m.length[ctx][length - 1], 0);
  // The bits below the leading one, highest first: the first
  // kMantissaPositions each under the model of its length and position (the
  // second also by the bit above it), the rest at probability one half.
  const unsigned below = length - 1;
  const unsigned modelled = below < kMantissaPositions ? below : kMantissaPositions;
  unsigned above = 0;
  for (unsigned k = 0; k < modelled; ++k) {
    const unsigned bit = static_cast<unsigned>((a >> (below - 1 - k)) & 1);
    rc.encode(m.mantissa[length][k][k == 1 ? above : 0], bit);
    above = bit;
  }
  const unsigned rest = below - modelled;
  if (rest > 32) {
    rc.encode_direct(static_cast<std::uint32_t>(a >> 32) & ((1u << (rest - 32)) - 1),
                     rest - 32);
    rc.encode_direct(static_cast<std::uint32_t>(a), 32);
  } else if (rest > 0) {
    rc.encode_direct(static_cast<std::uint32_t>(a) &
                         static_cast<std::uint32_t>((std::uint64_t{1} << rest) - 1),
                     rest);
  }
}

inline std::uint64_t decode_magnitude(RangeDecoder& rc, IntModel& m, unsigned ctx) {
  unsigned length = 1;
  while (length < 64 && rc.decode(m.length[ctx][length - 1]) == 1) ++length;
  const unsigned below = length - 1;
  const unsigned modelled = below < kMantissaPositions ? below : kMantissaPositions;
  std::uint64_t a = 1;
  unsigned above = 0;
  for (unsigned k = 0; k < modelled; ++k) {
    const unsigned bit = rc.decode(m.mantissa[length][k][k == 1 ? above : 0]);
    a = (a << 1) | bit;
    above = bit;
  }
  const unsigned rest = below - modelled;
  if (rest > 32) {
    a = (a << (rest - 32)) | rc.decode_direct(rest - 32);
    a = (a << 32) | rc.decode_direct(32);
  } else if (rest > 0) {
    a = (a << rest) | rc.decode_direct(rest);
  }
  return a;
}

inline void encode_unsigned(RangeEncoder& rc, IntModel& m, unsigned ctx,
                            std::uint64_t u) {
  rc.encode(m.zero[ctx], u != 0);
  if (u != 0) encode_magnitude(rc, m, ctx, u);
}

inline std::uint64_t decode_unsigned(RangeDecoder& rc, IntModel& m, unsigned ctx) {
  if (rc.decode(m.zero[ctx]) == 0) return 0;
  return decode_magnitude(rc, m, ctx);
}

// `previous_sign`: 0 after a zero, 1 after a positive, 2 after a negative.
inline void encode_signed(RangeEncoder& rc, IntModel& m, unsigned ctx,
                          unsigned previous_sign, std::int64_t r) {
  rc.encode(m.zero[ctx], r != 0);
  if (r == 0) return;
  rc.encode(m.sign[ctx][previous_sign], r < 0);
  encode_magnitude(rc, m, ctx, magnitude_of(r));
}

// The integer as an unsigned 64-bit pattern (wrapping), so that no magnitude
// overflows a signed type.
inline std::uint64_t decode_signed(RangeDecoder& rc, IntModel& m, unsigned ctx,
                                   unsigned previous_sign) {
  if (rc.decode(m.zero[ctx]) == 0) return 0;
  const unsigned negative = rc.decode(m.sign[ctx][previous_sign]);
  const std::uint64_t a = decode_magnitude(rc, m, ctx);
  return negative ? 0 - a : a;
}

inline unsigned sign_class(std::int64_t r) { return r == 0 ? 0 : (r > 0 ? 1 : 2); }

// A cheap estimate of the bits an integer costs, for choosing among
// candidate codings before coding one.
inline unsigned estimated_bits(std::uint64_t a) {
  return a == 0 ? 1 : 2 * static_cast<unsigned>(std::bit_width(a)) + 1;
}

}  // namespace quorvel::detail::f2
