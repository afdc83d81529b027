// Format 2's token coder, for long blocks: integers as tokens of a 32- or
// 64-symbol alphabet, each coded under an adaptive frequency table through
// two interleaved rANS states (docs/format2.md, "Token coder", gives the
// arithmetic exactly).
//
// An unsigned integer z maps to a token: z itself below 2^Direct, else its
// bit width and the Mantissa bits below its leading one, the rest of its
// bits following the token as raw bits; the last token escapes integers past
// the alphabet's reach (6 raw bits of bit width - 1, then the bits below the
// leading one). A signed integer goes through zigzag first.
//
// Every context of a model has a table that adapts to the tokens coded
// under it: it counts them, and turns its counts into frequencies (every
// token at least 1 of 2^12) after its 1st, 2nd, 4th, 8th and 16th token and
// then every 16; counts halve when their total passes a limit. Encoder and
// decoder update the tables alike, so no table is stored. The decoder needs
// no division: the state's low 12 bits pick a bucket of 16 slots, whose
// first token is looked up, and a step or two through the cumulative
// frequencies finds the slot's own.
//
// rANS codes in reverse: the encoder records every symbol with the
// frequency its table gave, then codes the records from the last to the
// first. Records alternate between two states (even records the first, odd
// ones the second), so a decoder's two dependency chains overlap. States are
// 64-bit, within [2^31, 2^63), renormalised by 32-bit words; raw bits (up to
// 16 a record) shift in and out of a state directly.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::detail::f2 {

inline constexpr unsigned kTokenBits = 12;
inline constexpr std::uint32_t kTokenTotal = std::uint32_t{1} << kTokenBits;
inline constexpr std::uint64_t kStateLow = std::uint64_t{1} << 31;
inline constexpr unsigned kMaxRawBits = 16;

#if defined(__SSE2__)
// The total of eight 16-bit lanes whose sum stays below 2^15.
inline std::uint32_t lane_total(__m128i v) {
  __m128i sum = _mm_madd_epi16(v, _mm_set1_epi16(1));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
}
#endif

// Rebuilds a table's frequencies from its counts (Tokens of them, a
// multiple of 8), halving the counts first when their total passes `limit`:
// with a the shift that brings the total into [2^15, 2^16) and k =
// floor((2^12 - Tokens) * 2^16 / (total << a)), token s gets 1 + ((counts[s]
// << a) * k >> 16), and token 0 what is left of 2^12. Writes freq and cum
// (cum[s] = freq[0] + ... + freq[s - 1]). Counts total below 2^15.
inline void rebuild_table(unsigned tokens, std::uint16_t* counts, std::uint16_t* freq,
                          std::int16_t* cum, std::uint32_t limit) {
#if defined(__SSE2__)
  auto* c = reinterpret_cast<__m128i*>(counts);
  auto* f = reinterpret_cast<__m128i*>(freq);
  auto* out = reinterpret_cast<__m128i*>(cum);
  const unsigned groups = tokens / 8;
  const __m128i zero = _mm_setzero_si128();
  __m128i sum = zero;
  for (unsigned q = 0; q < groups; ++q) sum = _mm_add_epi16(sum, _mm_load_si128(c + q));
  std::uint32_t total = lane_total(sum);
  if (total > limit) {
    sum = zero;
    for (unsigned q = 0; q < groups; ++q) {
      const __m128i halved = _mm_avg_epu16(_mm_load_si128(c + q), zero);  // (c+1)>>1
      _mm_store_si128(c + q, halved);
      sum = _mm_add_epi16(sum, halved);
    }
    total = lane_total(sum);
  }
  const unsigned a = 15 - static_cast<unsigned>(std::bit_width(total) - 1);
  const std::uint32_t k = ((kTokenTotal - tokens) << 16) / (total << a);
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(a));
  const __m128i kk = _mm_set1_epi16(static_cast<std::int16_t>(k));
  const __m128i one = _mm_set1_epi16(1);
  __m128i fs[8];
  sum = zero;
  for (unsigned q = 0; q < groups; ++q) {
    const __m128i scaled = _mm_sll_epi16(_mm_load_si128(c + q), shift);
    fs[q] = _mm_add_epi16(one, _mm_mulhi_epu16(scaled, kk));
    sum = _mm_add_epi16(sum, fs[q]);
  }
  // Token 0 takes what is left of 2^12.
  const std::uint32_t rest = kTokenTotal - lane_total(sum);
  fs[0] = _mm_add_epi16(fs[0], _mm_cvtsi32_si128(static_cast<int>(rest)));
  // Exclusive prefix sums within each group of eight, then carried across.
  __m128i carry = zero;
  for (unsigned q = 0; q < groups; ++q) {
    _mm_store_si128(f + q, fs[q]);
    __m128i p = _mm_slli_si128(fs[q], 2);
    p = _mm_add_epi16(p, _mm_slli_si128(p, 2));
    p = _mm_add_epi16(p, _mm_slli_si128(p, 4));
    p = _mm_add_epi16(p, _mm_slli_si128(p, 8));
    p = _mm_add_epi16(p, carry);
    _mm_store_si128(out + q, p);
    carry = _mm_shufflehi_epi16(_mm_add_epi16(p, fs[q]), 0xFF);
    carry = _mm_unpackhi_epi64(carry, carry);
  }
#else
  std::uint32_t total = 0;
  for (unsigned s = 0; s < tokens; ++s) total += counts[s];
  if (total > limit) {
    total = 0;
    for (unsigned s = 0; s < tokens; ++s) {
      counts[s] = static_cast<std::uint16_t>((counts[s] + 1) >> 1);
      total += counts[s];
    }
  }
  const unsigned a = 15 - static_cast<unsigned>(std::bit_width(total) - 1);
  const std::uint32_t k = ((kTokenTotal - tokens) << 16) / (total << a);
  std::uint32_t sum = 0;
  for (unsigned s = 0; s < tokens; ++s) {
    const std::uint32_t scaled = std::uint32_t{counts[s]} << a;
    freq[s] = static_cast<std::uint16_t>(1 + ((scaled * k) >> 16));
    sum += freq[s];
  }
  freq[0] = static_cast<std::uint16_t>(freq[0] + (kTokenTotal - sum));
  std::uint32_t at = 0;
  for (unsigned s = 0; s < tokens; ++s) {
    cum[s] = static_cast<std::int16_t>(at);
    at += freq[s];
  }
#endif
}

// Each byte of v[0, n) (n a multiple of 16) becomes the largest of itself
// and the bytes before it, in place.
inline void prefix_max(std::uint8_t* v, unsigned n) {
#if defined(__SSE2__)
  __m128i carry = _mm_setzero_si128();
  for (unsigned q = 0; q < n; q += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + q));
    x = _mm_max_epu8(x, _mm_slli_si128(x, 1));
    x = _mm_max_epu8(x, _mm_slli_si128(x, 2));
    x = _mm_max_epu8(x, _mm_slli_si128(x, 4));
    x = _mm_max_epu8(x, _mm_slli_si128(x, 8));
    x = _mm_max_epu8(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + q), x);
    // The last byte, to every lane.
    carry = _mm_shuffle_epi32(_mm_shufflehi_epi16(_mm_unpackhi_epi8(x, x), 0xFF), 0xFF);
  }
#else
  std::uint8_t top = 0;
  for (unsigned i = 0; i < n; ++i) v[i] = top = v[i] > top ? v[i] : top;
#endif
}

// One context's table. Its counts total below 2^15 (the model's limit and
// the steps between two rebuilds stay below it).
template <unsigned Tokens, bool Buckets>
struct alignas(16) TokenTable {
  static_assert(Tokens == 32 || Tokens == 64);
  static constexpr unsigned kBuckets = 128;
  static constexpr unsigned kBucketShift = kTokenBits - 7;
  // cum[s] = freq[0] + ... + freq[s - 1]: cum[0] = 0, cum[Tokens] = 2^12,
  // and each token has a frequency of at least 1.
  std::int16_t cum[Tokens + 8];
  std::uint16_t freq[Tokens];
  std::uint16_t counts[Tokens];
  // The token of the first slot of each of 128 equal buckets of slots: a
  // slot's token is this one or a later one of the same bucket.
  std::uint8_t bucket[kBuckets + 16];
  std::uint32_t until = 1;     // uses left before the next rebuild
  std::uint32_t interval = 1;  // the gap before this one

  TokenTable() {
    for (unsigned s = 0; s < Tokens; ++s) counts[s] = 1;
    rebuild(~std::uint32_t{0});
  }

  void rebuild(std::uint32_t limit) {
    rebuild_table(Tokens, counts, freq, cum, limit);
    cum[Tokens] = static_cast<std::int16_t>(kTokenTotal);
    if constexpr (!Buckets) return;
    clear_buckets();
    // bucket[j] is the last token that starts at or below the bucket's first
    // slot, at ceil(cum[t] / width) <= j: each token marks the bucket it
    // starts in (a later one overwrites an earlier one there: stores only,
    // no chain of increments), and a running maximum carries the marks on.
    constexpr unsigned width = 1u << kBucketShift;
    for (unsigned t = 1; t < Tokens; ++t)
      bucket[(static_cast<unsigned>(cum[t]) + width - 1) >> kBucketShift] =
          static_cast<std::uint8_t>(t);
    prefix_max(bucket, kBuckets);
  }

  // Zeroes the buckets and their spare bytes (inline stores: a call to
  // memset costs more than the 144 bytes).
  void clear_buckets() {
#if defined(__SSE2__)
    for (unsigned j = 0; j < sizeof bucket; j += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bucket + j), _mm_setzero_si128());
#else
    std::memset(bucket, 0, sizeof bucket);
#endif
  }

  // The token whose range holds slot (0 <= slot < 2^12): its bucket's first
  // token, or one of the few after it.
  [[gnu::always_inline]] unsigned find(std::uint32_t slot) const {
    unsigned s = bucket[slot >> kBucketShift];
    while (cum[s + 1] <= static_cast<std::int32_t>(slot)) ++s;
    return s;
  }
};

// The tables of one kind of integer, by context, and their shape: Tokens
// tokens; integers below 2^Direct are their own tokens; a token above holds
// Mantissa bits below the leading one. Step, Every (the rebuilds' largest
// gap) and Limit set how fast the tables adapt; a decoder's tables keep
// Buckets.
template <unsigned Contexts, unsigned Tokens, unsigned Direct, unsigned Mantissa,
          unsigned Step = 16, unsigned Every = 16, bool Buckets = false,
          unsigned Limit = 8192>
struct TokenModel {
  static_assert((1u << Direct) < Tokens && Mantissa <= Direct &&
                Limit + Every * Step < (1u << 15) && Step <= 32 && Contexts >= 1);
  static constexpr unsigned kTokens = Tokens;
  static constexpr unsigned kEscape = Tokens - 1;
  static constexpr unsigned kDirect = Direct;
  static constexpr unsigned kMantissa = Mantissa;
  static constexpr bool kBuckets = Buckets;
  using Table = TokenTable<Tokens, Buckets>;
  Table tables[Contexts];

  // Counts token s under table t, and rebuilds t when due.
  [[gnu::always_inline]] static void update(Table& t, unsigned s) {
    t.counts[s] = static_cast<std::uint16_t>(t.counts[s] + Step);
    if (--t.until == 0) {
      if (t.interval < Every) t.interval *= 2;
      t.until = t.interval;
      rebuild(t);
    }
  }
  [[gnu::noinline]] static void rebuild(Table& t) { t.rebuild(Limit); }
};

// The token of z, and its raw bits (count and value). An escape's raw bits
// are its bit width less one, then the bits below its leading one.
struct Token {
  unsigned token;
  unsigned raw_count;
  std::uint64_t raw;
};

template <unsigned Tokens, unsigned Direct, unsigned Mantissa>
constexpr Token token_of_slow(std::uint64_t z) {
  constexpr unsigned direct = Direct;
  constexpr unsigned mantissa = Mantissa;
  if (z < (std::uint64_t{1} << direct)) return {static_cast<unsigned>(z), 0, 0};
  const auto width = static_cast<unsigned>(std::bit_width(z));
  const unsigned below = width - 1 - mantissa;
  const std::uint64_t top = (z >> below) & ((std::uint64_t{1} << mantissa) - 1);
  const std::uint64_t t = (std::uint64_t{1} << direct) +
                          (std::uint64_t{width - direct - 1} << mantissa) + top;
  const std::uint64_t low = z & ((std::uint64_t{1} << (width - 1)) - 1);
  if (t >= Tokens - 1) return {Tokens - 1, width - 1, low};
  return {static_cast<unsigned>(t), below, low & ((std::uint64_t{1} << below) - 1)};
}

// The tokens of the integers below 256 and their raw bits' counts, looked up.
template <unsigned Tokens, unsigned Direct, unsigned Mantissa>
struct SmallTokens {
  std::uint8_t token[256];
  std::uint8_t raw_count[256];
  constexpr SmallTokens() : token(), raw_count() {
    for (unsigned z = 0; z < 256; ++z) {
      const Token t = token_of_slow<Tokens, Direct, Mantissa>(z);
      token[z] = static_cast<std::uint8_t>(t.token);
      raw_count[z] = static_cast<std::uint8_t>(t.raw_count);
    }
  }
};
template <unsigned Tokens, unsigned Direct, unsigned Mantissa>
inline constexpr SmallTokens<Tokens, Direct, Mantissa> kSmallTokens{};

template <class Model>
inline Token token_of(std::uint64_t z) {
  constexpr auto& small =
      kSmallTokens<Model::kTokens, Model::kDirect, Model::kMantissa>;
  if (z < 256) {
    const unsigned count = small.raw_count[z];
    return {small.token[z], count, z & ((std::uint64_t{1} << count) - 1)};
  }
  return token_of_slow<Model::kTokens, Model::kDirect, Model::kMantissa>(z);
}

inline std::uint64_t zigzag(std::int64_t r) {
  const auto u = static_cast<std::uint64_t>(r);
  return (u << 1) ^ (0 - (u >> 63));
}
inline std::uint64_t unzigzag(std::uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

// Records symbols in coding order, then codes them backwards.
class TokenEncoder {
 public:
  // The records' storage is the calling thread's spare while it lasts, so
  // that series after series are coded in the same pages.
  TokenEncoder();
  ~TokenEncoder();
  TokenEncoder(const TokenEncoder&) = delete;
  TokenEncoder& operator=(const TokenEncoder&) = delete;

  struct Record {
    std::uint32_t value;  // cum of a token, or the raw bits
    std::uint16_t freq;   // 0 for raw bits
    std::uint16_t count;  // raw bits' count
  };

  // A write position with room reserved ahead: a hot loop keeps it in a
  // local, where no store can be taken to alias it, and commits it after.
  class Cursor {
   public:
    template <class Model>
    [[gnu::always_inline]] void put(Model& model, unsigned ctx, std::uint64_t z) {
      const Token t = token_of<Model>(z);
      put_token(model, ctx, t.token);
      if (t.raw_count > 0) [[unlikely]] {
        if (t.token == Model::kEscape) put_bits(t.raw_count, 6);
        put_wide(t.raw, t.raw_count);
      }
    }

    template <class Model>
    [[gnu::always_inline]] void put_token(Model& model, unsigned ctx, unsigned token) {
      typename Model::Table& table = model.tables[ctx];
      *next++ = {static_cast<std::uint32_t>(table.cum[token]), table.freq[token], 0};
      Model::update(table, token);
    }

    // count (at most 64) raw bits of value, highest first.
    void put_wide(std::uint64_t value, unsigned count) {
      while (count > kMaxRawBits) {
        count -= kMaxRawBits;
        put_bits(static_cast<std::uint32_t>(value >> count) & 0xFFFF, kMaxRawBits);
      }
      if (count > 0)
        put_bits(static_cast<std::uint32_t>(value) & ((1u << count) - 1), count);
    }

    // count (1 to 16) raw bits.
    void put_bits(std::uint32_t value, unsigned count) {
      *next++ = {value, 0, static_cast<std::uint16_t>(count)};
    }

    Record* next;
  };

  // The most records one integer takes: its token, an escape's width, and
  // four pieces of raw bits.
  static constexpr std::size_t kMaxRecords = 6;

  // A cursor with room for `integers` more integers; commit() takes it back.
  Cursor cursor(std::size_t integers) {
    reserve(kMaxRecords * integers);
    return Cursor{next_};
  }
  void commit(const Cursor& c) { next_ = c.next; }

  template <class Model>
  void put(Model& model, unsigned ctx, std::uint64_t z) {
    Cursor c = cursor(1);
    c.put(model, ctx, z);
    commit(c);
  }

  template <class Model>
  void put_signed(Model& model, unsigned ctx, std::int64_t r) {
    put(model, ctx, zigzag(r));
  }

  // count (at most 64) raw bits of value, highest first.
  void put_wide(std::uint64_t value, unsigned count) {
    Cursor c = cursor(1);
    c.put_wide(value, count);
    commit(c);
  }

  // Room for `more` records beyond those written.
  void reserve(std::size_t more) {
    if (static_cast<std::size_t>(end_ - next_) < more) grow(more);
  }
  std::size_t records() const {
    return static_cast<std::size_t>(next_ - records_.get());
  }

  // The coded bytes: the two states (8 bytes each, little-endian), then the
  // 32-bit words (little-endian) in the order the decoder reads them.
  std::vector<std::uint8_t> finish() const;

 private:
  [[gnu::noinline]] void grow(std::size_t more);

  std::unique_ptr<Record[]> records_;
  std::size_t capacity_ = 0;
  Record* next_ = nullptr;
  Record* end_ = nullptr;
};

// Reads what TokenEncoder wrote from data[0, size), taking bytes past the
// end as 0; never reads outside. A damaged stream decodes to some integers,
// which callers check; ended() tells whether the states came back to where
// an encoder starts them. Hot loops work on a copy, whose state then stays
// in registers.
class TokenDecoder {
 public:
  TokenDecoder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
    a_ = word();
    a_ |= std::uint64_t{word()} << 32;
    b_ = word();
    b_ |= std::uint64_t{word()} << 32;
  }

  // The next token under the model's table ctx (a decoder's model, with
  // buckets).
  template <class Model>
  [[gnu::always_inline]] unsigned get_token(Model& model, unsigned ctx) {
    static_assert(Model::kBuckets);
    typename Model::Table& table = model.tables[ctx];
    const auto slot = static_cast<std::uint32_t>(a_ & (kTokenTotal - 1));
    const unsigned s = table.find(slot);
    advance(table.freq[s], table.cum[s], slot);
    Model::update(table, s);
    return s;
  }

  // The integer of token s (and its raw bits).
  template <class Model>
  [[gnu::always_inline]] std::uint64_t value_of(unsigned s) {
    if (s < (1u << Model::kDirect)) return s;
    return value_of_large<Model>(s);
  }

  // The same for a token past the direct ones.
  template <class Model>
  [[gnu::always_inline]] std::uint64_t value_of_large(unsigned s) {
    constexpr unsigned direct = Model::kDirect;
    constexpr unsigned m = Model::kMantissa;
    if (s == Model::kEscape) {
      const unsigned below = get_bits(6);
      return (std::uint64_t{1} << below) | get_wide(below);
    }
    const unsigned j = s - (1u << direct);
    const unsigned below = direct + (j >> m) - m;  // the bit width less 1 + m
    const std::uint64_t top = (std::uint64_t{1} << m) | (j & ((1u << m) - 1));
    return (top << below) | get_wide(below);
  }

  template <class Model>
  [[gnu::always_inline]] std::uint64_t get(Model& model, unsigned ctx) {
    return value_of<Model>(get_token(model, ctx));
  }

  template <class Model>
  [[gnu::always_inline]] std::uint64_t get_signed(Model& model, unsigned ctx) {
    return unzigzag(get(model, ctx));
  }

  // count (1 to 16) raw bits.
  [[gnu::always_inline]] std::uint32_t get_bits(unsigned count) {
    const auto v = static_cast<std::uint32_t>(a_ & ((std::uint64_t{1} << count) - 1));
    a_ >>= count;
    renormalize();
    return v;
  }

  // count (0 to 64) raw bits, highest first.
  [[gnu::always_inline]] std::uint64_t get_wide(unsigned count) {
    std::uint64_t v = 0;
    while (count > kMaxRawBits) {
      count -= kMaxRawBits;
      v = (v << kMaxRawBits) | get_bits(kMaxRawBits);
    }
    if (count > 0) v = (v << count) | get_bits(count);
    return v;
  }

  bool ended() const { return a_ == kStateLow && b_ == kStateLow; }

 private:
  [[gnu::always_inline]] void advance(std::uint32_t freq, std::int16_t cum,
                                      std::uint32_t slot) {
    a_ = freq * (a_ >> kTokenBits) + slot - static_cast<std::uint32_t>(cum);
    renormalize();
  }

  // Refills the state just used, then hands over to the other one.
  [[gnu::always_inline]] void renormalize() {
    if (a_ < kStateLow) a_ = (a_ << 32) | word();
    std::swap(a_, b_);
  }

  [[gnu::always_inline]] std::uint32_t word() {
    std::uint32_t w;
    if (pos_ <= size_ && size_ - pos_ >= 4) {
      std::memcpy(&w, data_ + pos_, 4);
      if constexpr (std::endian::native == std::endian::big) w = byteswap32(w);
    } else {
      w = word_at_end(data_, size_, pos_);
    }
    pos_ += 4;
    return w;
  }

  // Bytes past the end read as 0. Static, so that no decoder's address
  // leaves the loop that holds its state in registers.
  [[gnu::noinline]] static std::uint32_t word_at_end(const std::uint8_t* data,
                                                     std::size_t size,
                                                     std::size_t pos) {
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < 4; ++i)
      if (pos + i < size) w |= std::uint32_t{data[pos + i]} << (8 * i);
    return w;
  }

  static std::uint32_t byteswap32(std::uint32_t w) {
    return (w >> 24) | ((w >> 8) & 0xFF00) | ((w << 8) & 0xFF0000) | (w << 24);
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
};

}  // namespace quorvel::detail::f2
