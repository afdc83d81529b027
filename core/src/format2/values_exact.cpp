// The two modes that need no lattice: every value's bits (exact), and one
// value for the whole block (flat).
#include <cmath>
#include <cstring>
#include <limits>

#include "format2/values.hpp"
#include "series/exact.hpp"

namespace quorvel::detail::f2 {
namespace {

std::uint64_t bits_of(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

double double_of(std::uint64_t bits) {
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

// Each value's bits XOR the previous value's (0 before the first), as an
// unsigned integer under the context of the XOR before: close values share
// their sign, exponent and leading significand bits, so the XOR is short.
std::uint32_t encode_exact(RangeEncoder& rc, std::span<const double> values) {
  IntModel model;
  std::uint64_t previous = 0;
  std::uint64_t x1 = 0, x2 = 0;
  for (double v : values) {
    const std::uint64_t x = bits_of(v) ^ previous;
    encode_unsigned(rc, model, magnitude_context(x1 >> 40, x2 >> 40), x);
    x2 = x1;
    x1 = x;
    previous = bits_of(v);
  }
  return static_cast<std::uint32_t>(values.size());
}

bool decode_exact(RangeDecoder& rc, std::size_t n, double* out) {
  IntModel model;
  std::uint64_t previous = 0;
  std::uint64_t x1 = 0, x2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x =
        decode_unsigned(rc, model, magnitude_context(x1 >> 40, x2 >> 40));
    previous ^= x;
    out[i] = double_of(previous);
    if (!std::isfinite(out[i])) return false;
    x2 = x1;
    x1 = x;
  }
  return true;
}

// The midpoint of the block's least and greatest value (or either end), if
// every value lies within the bound of it.
std::uint32_t encode_flat(RangeEncoder& rc, std::span<const double> values,
                          double bound) {
  double lowest = values[0];
  double highest = values[0];
  for (double v : values) {
    lowest = std::fmin(lowest, v);
    highest = std::fmax(highest, v);
  }
  for (double c : {lowest / 2 + highest / 2, lowest, highest}) {
    bool holds = true;
    for (double v : values) {
      if (!within_bound(v, c, bound)) {
        holds = false;
        break;
      }
    }
    if (holds) {
      encode_bits64(rc, bits_of(c));
      return values.size() == 1 ? 1 : 2;
    }
  }
  return 0;
}

bool decode_flat(RangeDecoder& rc, std::size_t n, double* out) {
  const double c = double_of(decode_bits64(rc));
  if (!std::isfinite(c)) return false;
  for (std::size_t i = 0; i < n; ++i) out[i] = c;
  return true;
}

}  // namespace quorvel::detail::f2
