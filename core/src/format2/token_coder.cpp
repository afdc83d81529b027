// The token coder's table rebuild and its encoder's backward pass.
#include "format2/token_coder.hpp"

#include <algorithm>
#include <bit>

namespace quorvel::detail::f2 {
namespace {

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

void TokenEncoder::grow(std::size_t more) {
  const std::size_t used = records();
  const std::size_t capacity = std::max<std::size_t>(
      {1024, used + more, 2 * static_cast<std::size_t>(end_ - records_.get())});
  std::unique_ptr<Record[]> bigger(new Record[capacity]);
  if (used > 0) std::memcpy(bigger.get(), records_.get(), used * sizeof(Record));
  records_ = std::move(bigger);
  next_ = records_.get() + used;
  end_ = records_.get() + capacity;
}

namespace {

// floor((2^64 - 1) / f) for every frequency f (index 0 unused), made once:
// x / f is then the high half of x times it, or one more.
const std::uint64_t* reciprocals() {
  static const std::unique_ptr<std::uint64_t[]> table = [] {
    std::unique_ptr<std::uint64_t[]> t(new std::uint64_t[kTokenTotal + 1]);
    t[0] = 0;
    for (std::uint64_t f = 1; f <= kTokenTotal; ++f) t[f] = ~std::uint64_t{0} / f;
    return t;
  }();
  return table.get();
}

}  // namespace

std::vector<std::uint8_t> TokenEncoder::finish() const {
  const std::uint64_t* inverse = reciprocals();
  const std::size_t n = records();
  std::vector<std::uint32_t> words;
  words.reserve(n / 2 + 4);
  std::uint64_t states[2] = {kStateLow, kStateLow};
  const Record* r = records_.get();
  for (std::size_t j = n; j-- > 0;) {
    std::uint64_t& x = states[j & 1];
    if (r[j].freq == 0) {
      const unsigned count = r[j].count;
      if (x >= (std::uint64_t{1} << (63 - count))) {
        words.push_back(static_cast<std::uint32_t>(x));
        x >>= 32;
      }
      x = (x << count) | r[j].value;
    } else {
      const std::uint64_t f = r[j].freq;
      if (x >= (f << (63 - kTokenBits))) {
        words.push_back(static_cast<std::uint32_t>(x));
        x >>= 32;
      }
      // q = x / f: below it by at most one (x < 2^63).
      std::uint64_t q = static_cast<std::uint64_t>(
          (static_cast<unsigned __int128>(x) * inverse[f]) >> 64);
      std::uint64_t rest = x - q * f;
      if (rest >= f) {
        ++q;
        rest -= f;
      }
      x = (q << kTokenBits) + rest + r[j].value;
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(16 + 4 * words.size());
  put_u64(out, states[0]);
  put_u64(out, states[1]);
  for (std::size_t i = words.size(); i-- > 0;)
    for (int k = 0; k < 4; ++k)
      out.push_back(static_cast<std::uint8_t>(words[i] >> (8 * k)));
  return out;
}

}  // namespace quorvel::detail::f2
