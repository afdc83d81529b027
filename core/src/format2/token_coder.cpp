// The token coder's table rebuild and its encoder's backward pass.
#include "format2/token_coder.hpp"

#include <algorithm>
#include <bit>
#include <memory>

namespace quorvel::detail::f2 {
namespace {

}  // namespace

namespace {

// A buffer a thread keeps between calls (up to kMaxSpareBytes), uninitialised.
constexpr std::size_t kMaxSpareBytes = std::size_t{16} << 20;

template <class T>
struct Spare {
  std::unique_ptr<T[]> items;
  std::size_t capacity = 0;
};

template <class T>
Spare<T>& spare() {
  thread_local Spare<T> s;
  return s;
}

// Takes the thread's spare when it holds at least n items, else a new buffer.
template <class T>
Spare<T> lease(std::size_t n) {
  Spare<T>& s = spare<T>();
  if (s.capacity >= n && s.items) return std::move(s);
  return Spare<T>{std::unique_ptr<T[]>(new T[n]), n};
}

template <class T>
void give_back(Spare<T>&& buffer) {
  Spare<T>& s = spare<T>();
  if (buffer.capacity * sizeof(T) <= kMaxSpareBytes && buffer.capacity > s.capacity)
    s = std::move(buffer);
}

}  // namespace

TokenEncoder::TokenEncoder() {
  Spare<Record>& s = spare<Record>();
  if (s.items) {
    records_ = std::move(s.items);
    capacity_ = s.capacity;
    s.capacity = 0;
  }
  next_ = records_.get();
  end_ = next_ + capacity_;
}

TokenEncoder::~TokenEncoder() { give_back(Spare<Record>{std::move(records_), capacity_}); }

void TokenEncoder::grow(std::size_t more) {
  const std::size_t used = records();
  const std::size_t capacity = std::max<std::size_t>({1024, used + more, 2 * capacity_});
  std::unique_ptr<Record[]> bigger(new Record[capacity]);
  if (used > 0) std::memcpy(bigger.get(), records_.get(), used * sizeof(Record));
  records_ = std::move(bigger);
  capacity_ = capacity;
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
  // Every record emits at most one word: room for all of them, each
  // written whether kept or not (the count moves only for those kept).
  Spare<std::uint32_t> buffer = lease<std::uint32_t>(n + 1);
  std::uint32_t* words = buffer.items.get();
  std::size_t emitted = 0;
  // Record j goes into state j mod 2; both states stay in registers, two
  // records a turn.
  std::uint64_t a = kStateLow, b = kStateLow;
  const Record* r = records_.get();
  auto code = [&](std::uint64_t& x, const Record& record) {
    const std::uint64_t f = record.freq;
    const bool raw = f == 0;
    const unsigned count = record.count;
    const std::uint64_t limit =
        raw ? std::uint64_t{1} << (63 - count) : f << (63 - kTokenBits);
    words[emitted] = static_cast<std::uint32_t>(x);
    const bool emit = x >= limit;
    emitted += emit;
    x = emit ? x >> 32 : x;
    if (raw) {
      x = (x << count) | record.value;
    } else {
      // q = x / f: below it by at most one (x < 2^63).
      std::uint64_t q = static_cast<std::uint64_t>(
          (static_cast<unsigned __int128>(x) * inverse[f]) >> 64);
      std::uint64_t rest = x - q * f;
      if (rest >= f) {
        ++q;
        rest -= f;
      }
      x = (q << kTokenBits) + rest + record.value;
    }
  };
  std::size_t j = n;
  if (j % 2 == 1) code(a, r[--j]);
  while (j > 0) {
    j -= 2;
    code(b, r[j + 1]);
    code(a, r[j]);
  }
  const std::uint64_t states[2] = {a, b};
  std::vector<std::uint8_t> out(16 + 4 * emitted);
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<std::uint8_t>(states[0] >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(states[1] >> (8 * i));
  }
  std::uint8_t* at = out.data() + 16;
  for (std::size_t i = emitted; i-- > 0; at += 4) {
    const std::uint32_t w = words[i];
    at[0] = static_cast<std::uint8_t>(w);
    at[1] = static_cast<std::uint8_t>(w >> 8);
    at[2] = static_cast<std::uint8_t>(w >> 16);
    at[3] = static_cast<std::uint8_t>(w >> 24);
  }
  give_back(std::move(buffer));
  return out;
}

}  // namespace quorvel::detail::f2
