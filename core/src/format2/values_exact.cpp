// The two modes that need no lattice: every value's bits (exact), and one
// value for the whole block (flat).
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "format2/values.hpp"
#include "series/extremes.hpp"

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
template <class C>
void put_exact(typename C::Writer& w, std::span<const double> values) {
  typename C::template Model<BitsShape> model;
  std::uint64_t previous = 0;
  std::uint64_t x1 = 0, x2 = 0;
  for (double v : values) {
    const std::uint64_t x = bits_of(v) ^ previous;
    C::put_unsigned(w, model, x1 >> 40, x2 >> 40, x);
    x2 = x1;
    x1 = x;
    previous = bits_of(v);
  }
}

template <class C>
bool get_exact(typename C::Reader& r, std::size_t n, double* out) {
  const auto owned = std::make_unique<typename C::template ReadModel<BitsShape>>();
  auto& model = *owned;
  std::uint64_t previous = 0;
  std::uint64_t x1 = 0, x2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = C::get_unsigned(r, model, x1 >> 40, x2 >> 40);
    previous ^= x;
    out[i] = double_of(previous);
    if (!std::isfinite(out[i])) return false;
    x2 = x1;
    x1 = x;
  }
  return true;
}

bool plan_flat(std::span<const double> values, double bound, double& value,
               LargestDeviation& deviation) {
  double lowest, highest;
  extremes(values, lowest, highest);
  for (double c : {lowest / 2 + highest / 2, lowest, highest}) {
    if (within_bound(lowest, c, bound) && within_bound(highest, c, bound)) {
      // The extremes are the farthest from c: the rest hold too.
      value = c;
      deviation = LargestDeviation{};
      deviation.add(lowest, c);
      deviation.add(highest, c);
      return true;
    }
  }
  return false;
}

template <class C>
void put_flat(typename C::Writer& w, double value) {
  put_bits64<C>(w, bits_of(value));
}

template <class C>
bool get_flat(typename C::Reader& r, std::size_t n, double* out) {
  const double c = double_of(get_bits64<C>(r));
  if (!std::isfinite(c)) return false;
  for (std::size_t i = 0; i < n; ++i) out[i] = c;
  return true;
}

template void put_exact<BinaryCoding>(RangeEncoder&, std::span<const double>);
template void put_exact<TokenCoding>(TokenEncoder&, std::span<const double>);
template bool get_exact<BinaryCoding>(RangeDecoder&, std::size_t, double*);
template bool get_exact<TokenCoding>(TokenDecoder&, std::size_t, double*);
template void put_flat<BinaryCoding>(RangeEncoder&, double);
template void put_flat<TokenCoding>(TokenEncoder&, double);
template bool get_flat<BinaryCoding>(RangeDecoder&, std::size_t, double*);
template bool get_flat<TokenCoding>(TokenDecoder&, std::size_t, double*);

}  // namespace quorvel::detail::f2
