// Exp-Golomb codes in direct bits (docs/format2.md, "Plain codes"): a
// sequence whose integers the adaptive models would still be learning (a
// few dozen kept points) costs exactly the bits counted here, which is what
// lets the encoder of a kept-points block pick the cheaper of the two.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvel::detail::f2 {

inline constexpr unsigned kPlainOrderBits = 6;  // the order k, 0 to 63

// Bits of x under the Exp-Golomb code of order k. x is at most 2^64 - 2
// (every caller's integers are), so (x >> k) + 1 does not wrap.
inline std::uint64_t exp_golomb_bits(std::uint64_t x, unsigned k) {
  const auto width = static_cast<std::uint64_t>(std::bit_width((x >> k) + 1));
  return 2 * width - 1 + k;
}

// An order that codes xs in few bits, and their bits under it (the order's
// own six included): the best of the five orders around the one the
// histogram of the values' widths points to, counting w as their width less
// k (the carry of the + 1, which lengthens a code by two bits now and then,
// left out), each counted exactly.
struct PlainChoice {
  unsigned order = 0;
  std::uint64_t bits = 0;
};

inline PlainChoice best_exp_golomb(std::span<const std::uint64_t> xs) {
  std::uint64_t widths[65] = {};
  for (std::uint64_t x : xs) ++widths[std::bit_width(x)];
  PlainChoice best{0, ~std::uint64_t{0}};
  for (unsigned k = 0; k < 64; ++k) {
    std::uint64_t bits = 0;
    for (unsigned b = 0; b <= 64; ++b)
      bits += widths[b] * (b <= k ? k + 1 : 2 * b - k - 1);
    if (bits < best.bits) best = {k, bits};
  }
  // The orders around it, exactly.
  const unsigned around = best.order;
  best.bits = ~std::uint64_t{0};
  for (unsigned k = around > 2 ? around - 2 : 0; k <= around + 2 && k < 64; ++k) {
    std::uint64_t bits = kPlainOrderBits;
    for (std::uint64_t x : xs) bits += exp_golomb_bits(x, k);
    if (bits < best.bits) best = {k, bits};
  }
  return best;
}

// count (0 to 64) direct bits of v, highest first, in fields of at most 32.
template <class C>
void put_plain_bits(typename C::Writer& w, std::uint64_t v, unsigned count) {
  while (count > 32) {
    count -= 32;
    C::put_bits(w, static_cast<std::uint32_t>(v >> count), 32);
  }
  if (count > 0)
    C::put_bits(w, static_cast<std::uint32_t>(v & ((std::uint64_t{1} << count) - 1)),
                count);
}

template <class C>
std::uint64_t get_plain_bits(typename C::Reader& r, unsigned count) {
  std::uint64_t v = 0;
  while (count > 32) {
    count -= 32;
    v = (v << 32) | C::get_bits(r, 32);
  }
  if (count > 0) v = (v << count) | C::get_bits(r, count);
  return v;
}

// q = (x >> k) + 1 of width w: w - 1 zero bits, q's w bits, then x's low k.
template <class C>
void put_exp_golomb(typename C::Writer& w, std::uint64_t x, unsigned k) {
  const std::uint64_t q = (x >> k) + 1;
  const auto width = static_cast<unsigned>(std::bit_width(q));
  put_plain_bits<C>(w, 0, width - 1);
  put_plain_bits<C>(w, q, width);
  if (k > 0) put_plain_bits<C>(w, x & ((std::uint64_t{1} << k) - 1), k);
}

// False for a code no encoder writes: 64 leading zeros, or a value past 64
// bits.
template <class C>
bool get_exp_golomb(typename C::Reader& r, unsigned k, std::uint64_t& x) {
  unsigned zeros = 0;
  while (C::get_bits(r, 1) == 0)
    if (++zeros == 64) return false;
  const std::uint64_t q = (std::uint64_t{1} << zeros) | get_plain_bits<C>(r, zeros);
  if (k > 0 && ((q - 1) >> (64 - k)) != 0) return false;
  x = k > 0 ? ((q - 1) << k) | get_plain_bits<C>(r, k) : q - 1;
  return true;
}

}  // namespace quorvel::detail::f2
