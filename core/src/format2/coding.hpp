// The two entropy coders of format 2 behind one interface, so that each
// stage of a block (its times, each value mode, kept codes) is written once
// (docs/format2.md, "Entropy coders"): blocks of up to kMaxBinaryBlock
// points go through the adaptive binary range coder, which learns fastest;
// longer ones through the token coder, which decodes several times faster.
//
// A stage names each kind of integer it codes by a Shape (how the token
// coder tokenises it: magnitude classes, direct tokens, mantissa bits, a run
// token) and codes it through Coding::put_* / get_*:
// - signed integers with a context from the magnitudes a1, a2 of the two
//   before and the sign class of the one before (0 zero, 1 positive, 2
//   negative);
// - unsigned integers with the context of two magnitudes, or with a small
//   context number (below 3) of the caller's;
// - raw bits.
// The binary coder's context of two magnitudes is min(15, bit width of a1 +
// a2); the token coder's min(Widths, the same), times 3, plus the sign
// class, which picks its table.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "format2/int_coder.hpp"
#include "format2/range_coder.hpp"
#include "format2/token_coder.hpp"

namespace quorvel::detail::f2 {

// Blocks of more points are token-coded.
inline constexpr std::size_t kMaxBinaryBlock = std::size_t{1} << 15;

inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? ~std::uint64_t{0} : s;
}

template <unsigned Widths, unsigned Tokens, unsigned Direct, unsigned Mantissa,
          unsigned Step = 16, unsigned Every = 16>
struct Shape {
  static constexpr unsigned kWidths = Widths;
  static constexpr unsigned kTokens = Tokens;
  static constexpr unsigned kDirect = Direct;
  static constexpr unsigned kMantissa = Mantissa;
  static constexpr unsigned kStep = Step;
  static constexpr unsigned kEvery = Every;
};

struct BinaryCoding {
  using Writer = RangeEncoder;
  using Reader = RangeDecoder;
  // One kind of integer's models (every kind alike: the binary coder's
  // contexts are its own).
  template <class S>
  struct Model : IntModel {};
  template <class S>
  using ReadModel = Model<S>;

  template <class S>
  static void put_signed(Writer& w, Model<S>& m, std::uint64_t a1, std::uint64_t a2,
                         unsigned sign, std::int64_t r) {
    encode_signed(w, m, magnitude_context(a1, a2), sign, r);
  }
  template <class S>
  static void put_unsigned(Writer& w, Model<S>& m, std::uint64_t a1, std::uint64_t a2,
                           std::uint64_t u) {
    encode_unsigned(w, m, magnitude_context(a1, a2), u);
  }
  template <class S>
  static void put_unsigned_in(Writer& w, Model<S>& m, unsigned ctx, std::uint64_t u) {
    encode_unsigned(w, m, ctx, u);
  }
  // count (at most 32) raw bits.
  static void put_bits(Writer& w, std::uint32_t v, unsigned count) {
    w.encode_direct(v, count);
  }

  template <class S>
  static std::uint64_t get_signed(Reader& r, Model<S>& m, std::uint64_t a1,
                                  std::uint64_t a2, unsigned sign) {
    return decode_signed(r, m, magnitude_context(a1, a2), sign);
  }
  template <class S>
  static std::uint64_t get_unsigned(Reader& r, Model<S>& m, std::uint64_t a1,
                                    std::uint64_t a2) {
    return decode_unsigned(r, m, magnitude_context(a1, a2));
  }
  template <class S>
  static std::uint64_t get_unsigned_in(Reader& r, Model<S>& m, unsigned ctx) {
    return decode_unsigned(r, m, ctx);
  }
  static std::uint32_t get_bits(Reader& r, unsigned count) {
    return r.decode_direct(count);
  }
};

// The token coder's table for two magnitudes a1, a2 and a sign class:
// 3 * min(Widths, bit width of a1 + a2) + sign. Each magnitude is first
// limited to 2^Widths, which changes nothing (either alone reaches the
// cap), so that the sum is small and its width a lookup.
template <unsigned Widths>
struct WidthTable {
  std::uint8_t width[(2u << Widths) + 1];
  constexpr WidthTable() : width() {
    for (unsigned s = 0; s <= (2u << Widths); ++s) {
      const auto w = static_cast<unsigned>(std::bit_width(s));
      width[s] = static_cast<std::uint8_t>(w < Widths ? w : Widths);
    }
  }
};
template <unsigned Widths>
inline constexpr WidthTable<Widths> kWidths{};

template <unsigned Widths>
constexpr unsigned token_context(std::uint64_t a1, std::uint64_t a2, unsigned sign) {
  constexpr std::uint64_t cap = std::uint64_t{1} << Widths;
  const std::uint64_t m1 = a1 < cap ? a1 : cap;
  const std::uint64_t m2 = a2 < cap ? a2 : cap;
  return 3 * kWidths<Widths>.width[m1 + m2] + sign;
}

// The same from the zigzag forms of the two signed integers before: a
// magnitude is ceil(z / 2), the sign class 0 for z = 0, 2 for odd z
// (negative), 1 for even.
template <unsigned Widths>
constexpr unsigned token_context_z(std::uint64_t z1, std::uint64_t z2) {
  const std::uint64_t a1 = (z1 >> 1) + (z1 & 1);
  const std::uint64_t a2 = (z2 >> 1) + (z2 & 1);
  const auto sign = static_cast<unsigned>(z1 != 0) + static_cast<unsigned>(z1 & 1);
  return token_context<Widths>(a1, a2, sign);
}

// token_context_z by lookup: a zigzag value's key is the value itself below
// 2^(Widths + 1) and past that 2^(Widths + 1) plus its parity (its magnitude
// is then capped, only its sign class counts), and the table of two keys
// holds the context. A sequence keeps the pair key(z1) * kKeys + key(z2).
template <unsigned Widths>
struct KeyedContexts {
  static constexpr unsigned kKeys = (2u << Widths) + 2;
  std::uint8_t context[kKeys * kKeys];
  constexpr KeyedContexts() : context() {
    for (unsigned k1 = 0; k1 < kKeys; ++k1)
      for (unsigned k2 = 0; k2 < kKeys; ++k2)
        context[k1 * kKeys + k2] =
            static_cast<std::uint8_t>(token_context_z<Widths>(k1, k2));
  }
  static unsigned key(std::uint64_t z) {
    constexpr std::uint64_t top = 2u << Widths;
    return z < top ? static_cast<unsigned>(z) : static_cast<unsigned>(top + (z & 1));
  }
};
template <unsigned Widths>
inline constexpr KeyedContexts<Widths> kKeyedContexts{};

struct TokenCoding {
  using Writer = TokenEncoder;
  using Reader = TokenDecoder;
  // One kind of integer's tables: a class of magnitudes and a sign class
  // each.
  template <class S>
  struct Model : TokenModel<3 * (S::kWidths + 1), S::kTokens, S::kDirect, S::kMantissa,
                           S::kStep, S::kEvery> {};
  // A decoder's, whose tables also find a slot's token fast.
  template <class S>
  struct ReadModel : TokenModel<3 * (S::kWidths + 1), S::kTokens, S::kDirect,
                               S::kMantissa, S::kStep, S::kEvery, true> {};

  template <class S>
  static void put_signed(Writer& w, Model<S>& m, std::uint64_t a1, std::uint64_t a2,
                         unsigned sign, std::int64_t r) {
    w.put_signed(m, token_context<S::kWidths>(a1, a2, sign), r);
  }
  template <class S>
  static void put_unsigned(Writer& w, Model<S>& m, std::uint64_t a1, std::uint64_t a2,
                           std::uint64_t u) {
    w.put(m, token_context<S::kWidths>(a1, a2, 0), u);
  }
  template <class S>
  static void put_unsigned_in(Writer& w, Model<S>& m, unsigned ctx, std::uint64_t u) {
    w.put(m, ctx, u);
  }
  // count (at most 32) raw bits.
  static void put_bits(Writer& w, std::uint32_t v, unsigned count) {
    w.put_wide(v, count);
  }

  template <class S>
  static std::uint64_t get_signed(Reader& r, ReadModel<S>& m, std::uint64_t a1,
                                  std::uint64_t a2, unsigned sign) {
    return r.get_signed(m, token_context<S::kWidths>(a1, a2, sign));
  }
  template <class S>
  static std::uint64_t get_unsigned(Reader& r, ReadModel<S>& m, std::uint64_t a1,
                                    std::uint64_t a2) {
    return r.get(m, token_context<S::kWidths>(a1, a2, 0));
  }
  template <class S>
  static std::uint64_t get_unsigned_in(Reader& r, ReadModel<S>& m, unsigned ctx) {
    return r.get(m, ctx);
  }
  static std::uint32_t get_bits(Reader& r, unsigned count) {
    return static_cast<std::uint32_t>(r.get_wide(count));
  }
};

// The shapes of format 2's integers (docs/format2.md, "Token coder").
using ResidualShape = Shape<4, 32, 4, 2, 16, 64>;  // dense residuals, knot and code steps
using DifferenceShape = Shape<6, 64, 5, 2, 32>;  // raw times' second differences (binary)
using OffsetShape = Shape<4, 32, 4, 2, 16, 64>;    // grid offsets and index steps
using CountShape = Shape<0, 64, 5, 2>;           // first indices, escapes, first knots
using GapShape = Shape<4, 32, 4, 2>;             // knot gaps
using BitsShape = Shape<4, 64, 0, 0, 16, 64>;      // exact values' XORs

}  // namespace quorvel::detail::f2
