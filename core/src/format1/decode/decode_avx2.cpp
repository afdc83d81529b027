// The decoder path for processors with AVX2, BMI1 and BMI2: byte shuffles
// gather a group of varints into vector lanes, where their 7-bit groups are
// joined by multiply-adds. Of BMI2 it uses the shifts only: the bit extract
// and deposit are slow on the AMD processors before Zen 3.
//
// A group of sixteen code steps is four quads: the high bits of the eight
// bytes where a quad begins name, in a table, the bytes its four varints
// take. If all sixteen have one or two bytes, as the steps of smooth series
// mostly do, two quads make an octet whose shuffle moves it into 16-bit
// lanes, where the steps and their running sums within each quad take half
// the work of 32-bit lanes; otherwise quads of steps of up to four bytes go
// into 32-bit lanes. A group of eight timestamp steps is four pairs: the
// high bits of the twelve bytes where a pair begins name the shuffle that
// moves its two varints, of up to eight bytes each, into 64-bit lanes.
// Groups of two chains go together, a pair of each per vector, so that each
// chain's running sums stay within a half, and two such vectors make four
// timestamps of each chain, stored at once. A group that does not fit is
// read one varint at a time.
//
// On the processors measured the vector units are what decoding waits for,
// so the steps are chosen to spend few of their operations: the 32 bytes
// that end where a pair or octet begins are loaded at once when the pair or
// octet before it lies within them; constants are read from memory rather
// than built; codes become doubles through the bits of 2^52. The loop over
// the timestamps' rounds calls nothing: a call, even one not taken, makes
// the compiler keep the loop's vectors and pointers in memory (every vector
// register is the caller's to save), so a round that does not fit goes back
// to the driver.
#include "format1/decode/decode_paths.hpp"

#if QUORVEL_X86_PATHS

#include <immintrin.h>

#include <array>
#include <bit>

#define QUORVEL_PATH_TARGET __attribute__((target("avx2,bmi,bmi2,popcnt")))
#include "format1/decode/decode_driver.hpp"

namespace quorvel::detail {
namespace {

bool avx2_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

// For each pattern of high bits of eight bytes (bit k: byte k continues), the
// bytes that the first four varints among them take, and the shuffle that
// moves varint k into 32-bit lane k, its bytes from the lane's low end,
// zeros after them. Patterns whose first four varints do not end within the
// eight bytes, or take five bytes or more, have kNoQuad bytes.
inline constexpr unsigned kNoQuad = 64;

struct CodeTables {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
  std::array<std::uint8_t, 256> bytes{};
};

constexpr CodeTables make_code_tables() {
  CodeTables tables;
  for (unsigned pattern = 0; pattern < 256; ++pattern) {
    unsigned start = 0;
    unsigned varint = 0;
    bool fits = true;
    auto& shuffle = tables.shuffle[pattern];
    for (auto& index : shuffle) index = 0x80;  // a zero byte
    for (unsigned pos = 0; pos < 8 && varint < 4; ++pos) {
      if ((pattern >> pos) & 1) continue;
      const unsigned length = pos + 1 - start;
      if (length > 4) fits = false;
      for (unsigned j = 0; j < length && j < 4; ++j)
        shuffle[4 * varint + j] = static_cast<std::uint8_t>(start + j);
      start = pos + 1;
      ++varint;
    }
    tables.bytes[pattern] =
        static_cast<std::uint8_t>(fits && varint == 4 ? start : kNoQuad);
  }
  return tables;
}

constexpr CodeTables kCodeTables = make_code_tables();

// For code steps of one or two bytes, which smooth series mostly have: for
// each pattern of high bits of eight bytes, the bytes that the first four
// varints among them take if each has one or two (kNoQuad otherwise), and
// which of them have two (bit j: varint j), times 16 and times 256, so that
// two quads together name the shuffle of their octet: the shuffle that
// moves varint j of the octet at the start of sixteen bytes into 16-bit lane
// j, its first byte low, a zero after a one-byte varint. The shuffle
// kOctetAtEnd bytes further on does the same for the octet at their end.
inline constexpr std::size_t kOctetAtEnd = 256 * 16;

struct ShortCodeTables {
  alignas(16) std::array<std::array<std::uint8_t, 16>, 512> shuffle{};
  std::array<std::uint8_t, 256> bytes{};
  std::array<std::uint16_t, 256> first_quad{};
  std::array<std::uint16_t, 256> second_quad{};
};

constexpr ShortCodeTables make_short_code_tables() {
  ShortCodeTables tables;
  for (unsigned octet = 0; octet < 256; ++octet) {
    const auto bytes = static_cast<unsigned>(8 + std::popcount(octet));
    for (unsigned at_end = 0; at_end < 2; ++at_end) {
      auto& shuffle = tables.shuffle[256 * at_end + octet];
      unsigned start = at_end ? 16 - bytes : 0;
      for (unsigned j = 0; j < 8; ++j) {
        const bool two = (octet >> j) & 1;
        shuffle[2 * j] = static_cast<std::uint8_t>(start);
        shuffle[2 * j + 1] = static_cast<std::uint8_t>(two ? start + 1 : 0x80);
        start += two ? 2 : 1;
      }
    }
  }
  for (unsigned pattern = 0; pattern < 256; ++pattern) {
    unsigned start = 0;
    unsigned lengths = 0;
    bool fits = true;
    for (unsigned j = 0; j < 4; ++j) {
      // Byte `start` begins varint j; it ends there or at the next byte.
      if ((pattern >> start) & 1) {
        if ((pattern >> (start + 1)) & 1) fits = false;
        lengths |= 1u << j;
        start += 2;
      } else {
        start += 1;
      }
    }
    tables.bytes[pattern] = static_cast<std::uint8_t>(fits ? start : kNoQuad);
    tables.first_quad[pattern] = static_cast<std::uint16_t>(fits ? 16 * lengths : 0);
    tables.second_quad[pattern] = static_cast<std::uint16_t>(fits ? 256 * lengths : 0);
  }
  return tables;
}

constexpr ShortCodeTables kShortCodeTables = make_short_code_tables();

// For each pattern of high bits of twelve bytes, the first two varints among
// them, if they end within those bytes and have at most eight bytes each: the
// bytes they take (2 to 12), and where in `shuffle` the shuffle begins that
// moves them into two 64-bit lanes (their bytes from the lane's low end,
// zeros after them), for the pair at the start of the 16 bytes it is taken
// from; the shuffle kAtEnd bytes further on does the same for the pair at
// their end. Patterns whose varints do not fit take kNoPair bytes, which no
// four pairs that fit reach.
inline constexpr unsigned kNoPair = 64;
inline constexpr std::size_t kAtEnd = 64 * 16;

struct TimeTables {
  std::array<std::uint8_t, 4096> pair_bytes{};
  std::array<std::uint16_t, 4096> pair_shuffle{};
  alignas(16) std::array<std::array<std::uint8_t, 16>, 128> shuffle{};
};

constexpr TimeTables make_time_tables() {
  TimeTables tables;
  // Shuffle 8 * (first - 1) + second - 1 takes varints of `first` and
  // `second` bytes; 64 shuffles on, the same varints end the 16 bytes.
  for (unsigned at_end = 0; at_end < 2; ++at_end) {
    for (unsigned first = 1; first <= 8; ++first) {
      for (unsigned second = 1; second <= 8; ++second) {
        const unsigned start = at_end ? 16 - first - second : 0;
        auto& shuffle = tables.shuffle[64 * at_end + 8 * (first - 1) + second - 1];
        for (unsigned j = 0; j < 8; ++j) {
          shuffle[j] = static_cast<std::uint8_t>(j < first ? start + j : 0x80);
          shuffle[8 + j] =
              static_cast<std::uint8_t>(j < second ? start + first + j : 0x80);
        }
      }
    }
  }
  for (unsigned pattern = 0; pattern < 4096; ++pattern) {
    tables.pair_bytes[pattern] = kNoPair;
    unsigned ends[2] = {0, 0};
    unsigned found = 0;
    for (unsigned pos = 0; pos < 12 && found < 2; ++pos) {
      if (!((pattern >> pos) & 1)) ends[found++] = pos + 1;
    }
    if (found < 2) continue;
    const unsigned first = ends[0];
    const unsigned second = ends[1] - ends[0];
    if (first > 8 || second > 8) continue;
    tables.pair_bytes[pattern] = static_cast<std::uint8_t>(ends[1]);
    tables.pair_shuffle[pattern] =
        static_cast<std::uint16_t>(16 * (8 * (first - 1) + second - 1));
  }
  return tables;
}

constexpr TimeTables kTimeTables = make_time_tables();

// Runs of continuation bytes across four blocks of 64 at once, one block per
// 64-bit lane (bit k of a lane: the high bit of the block's byte k). The
// vectors hold, for lengths 1, 2 and 4, a bit where a run of that length
// ends in the last four blocks; their lane 3 carries into the next ones.
struct RunTracker {
  __m256i ones;
  __m256i twos;
  __m256i fours;

  // The tracker after blocks ending in a run of `run` continuation bytes
  // (below 10) preceded by a terminator.
  QUORVEL_PATH_TARGET static RunTracker after_run(unsigned run) {
    const std::uint64_t c = run == 0 ? 0 : ~0ull << (64 - run);
    const std::uint64_t two = c & (c << 1);
    return {_mm256_set1_epi64x(static_cast<long long>(c)),
            _mm256_set1_epi64x(static_cast<long long>(two)),
            _mm256_set1_epi64x(static_cast<long long>(two & (two << 2)))};
  }

  // Each lane of x shifted up by k, with the top bits of the lane before it
  // (of `before` for lane 0) shifted in.
  template <int k>
  [[gnu::always_inline]] QUORVEL_PATH_TARGET static inline __m256i shift_in(
      __m256i x, __m256i before) {
    const __m256i lane_before =
        _mm256_alignr_epi8(x, _mm256_permute2x128_si256(before, x, 0x21), 8);
    return _mm256_or_si256(_mm256_slli_epi64(x, k),
                           _mm256_srli_epi64(lane_before, 64 - k));
  }

  // Takes in the next four blocks; returns lanes with a bit where a run of
  // ten ends.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline __m256i add(__m256i c) {
    const __m256i two = _mm256_and_si256(c, shift_in<1>(c, ones));
    const __m256i four = _mm256_and_si256(two, shift_in<2>(two, twos));
    const __m256i eight = _mm256_and_si256(four, shift_in<4>(four, fours));
    const __m256i ten = _mm256_and_si256(eight, shift_in<8>(two, twos));
    ones = c;
    twos = two;
    fours = four;
    return ten;
  }
};

// The constant vectors of the kernel, as read-only data: the compiler reads
// them from memory where registers run short, rather than copying each to
// the stack in every step of a loop.
template <class T, std::size_t kCount>
struct alignas(32) Repeated {
  std::array<T, kCount> lanes;
};

template <class T>
constexpr Repeated<T, 32 / sizeof(T)> repeated(T value) {
  Repeated<T, 32 / sizeof(T)> r{};
  for (T& lane : r.lanes) lane = value;
  return r;
}

struct Constants {
  Repeated<std::uint8_t, 32> low7 = repeated<std::uint8_t>(0x7F);
  // Bytes 1 and 128: joins two 7-bit groups.
  Repeated<std::uint16_t, 16> pair_factors = repeated<std::uint16_t>(0x8001);
  // 16-bit 1 and 2^14: joins two 14-bit pairs.
  Repeated<std::uint32_t, 8> quad_factors = repeated<std::uint32_t>(0x40000001);
  // 2^32 - 2^28 in every 64-bit lane.
  Repeated<std::uint64_t, 4> excess = repeated<std::uint64_t>(0xF0000000);
  Repeated<std::uint32_t, 8> last32 = repeated<std::uint32_t>(7);
};

inline constexpr Constants kConstants{};

template <class T, std::size_t kCount>
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline __m256i vector_of(
    const Repeated<T, kCount>& r) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(r.lanes.data()));
}

// Four groups of varints one after another: each group's pattern (kWidth
// bits of `continues`, bit k set when byte k continues, from where the
// group begins), where it begins, and the bytes all four take. A group that
// does not fit counts as kNoQuad or kNoPair bytes, which no four fitting
// ones reach; the shifts after it read garbage but stay within `continues`.
struct FourGroups {
  std::array<unsigned, 4> pattern;
  std::array<unsigned, 4> at;
  unsigned taken;
};
template <unsigned kWidth, class Bytes>
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline FourGroups four_groups(
    std::uint64_t continues, const Bytes& bytes) {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << kWidth) - 1;
  const unsigned a = continues & kMask;
  const unsigned at_b = bytes[a];
  const unsigned b = (continues >> (at_b & 63)) & kMask;
  const unsigned at_c = at_b + bytes[b];
  const unsigned c = (continues >> (at_c & 63)) & kMask;
  const unsigned at_d = at_c + bytes[c];
  const unsigned d = (continues >> (at_d & 63)) & kMask;
  return {{a, b, c, d}, {0, at_b, at_c, at_d}, at_d + bytes[d]};
}

// The 16 bytes at a and at b, in the low and the high half.
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline __m256i two_halves(
    const std::uint8_t* a, const std::uint8_t* b) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

// The 7-bit groups of each lane's bytes (low byte first, zeros after the
// varint) joined into one number: pairs into 14 bits and quads into 28 by
// multiply-adds, which completes 32-bit lanes; 64-bit lanes join their two
// halves into 56 bits.
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline __m256i pack32(__m256i bytes) {
  const Constants& c = kConstants;
  // The first factor of the byte multiply-add is the unsigned one.
  const __m256i pairs = _mm256_maddubs_epi16(
      vector_of(c.pair_factors), _mm256_and_si256(bytes, vector_of(c.low7)));
  return _mm256_madd_epi16(pairs, vector_of(c.quad_factors));
}
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline __m256i pack64(__m256i bytes) {
  const Constants& c = kConstants;
  // The two 28-bit halves h and l are in the lane as h * 2^32 + l; taking
  // h * (2^32 - 2^28) away leaves h * 2^28 + l.
  const __m256i quads = pack32(bytes);
  return _mm256_sub_epi64(
      quads, _mm256_mul_epu32(_mm256_srli_epi64(quads, 32), vector_of(c.excess)));
}

// The steps from zigzagged numbers in 32-bit lanes: z / 2, with all bits
// flipped for odd z.
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline __m256i unzigzag32(__m256i z) {
  const __m256i odd = _mm256_srai_epi32(_mm256_slli_epi32(z, 31), 31);
  return _mm256_xor_si256(_mm256_srli_epi32(z, 1), odd);
}

// Running sums of the eight 32-bit lanes, modulo 2^32.
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline __m256i running_sum32(__m256i x) {
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
  const __m256i low_total = _mm256_shuffle_epi32(x, 0xFF);
  return _mm256_add_epi32(x, _mm256_permute2x128_si256(low_total, low_total, 0x08));
}

// Running sums of the four 64-bit lanes, modulo 2^64.
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline __m256i running_sum64(__m256i x) {
  x = _mm256_add_epi64(x, _mm256_slli_si256(x, 8));
  // Lane 1's sum in lanes 2 and 3, zeros in lanes 0 and 1.
  const __m256i up = _mm256_permute2x128_si256(x, x, 0x08);
  return _mm256_add_epi64(x, _mm256_unpackhi_epi64(up, up));
}

// Of the running sums of two quads of 32-bit lanes, one per half, the last
// of the first quad in the high half and zeros in the low one.
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline __m256i first_quad_total(__m256i x) {
  const __m256i last = _mm256_shuffle_epi32(x, 0xFF);
  return _mm256_permute2x128_si256(last, last, 0x08);
}

struct Avx2Kernel {
  static constexpr unsigned kCodeGroup = 16;
  static constexpr unsigned kTimeGroup = 8;
  // A group reads at most the 64 bytes from its first one, and up to 16
  // before it (which lie within the stream: its header at least precedes
  // every section).
  static constexpr std::size_t kReach = 64;
  // A group of time_rounds reads at most this many bytes from its first
  // one: a pair that does not fit moves the three after it on by kNoPair.
  static constexpr std::size_t kRoundReach = 3 * kNoPair + 16;
  // The last code or timestamp, in every lane.
  struct CodeSum {
    __m256i lanes;
  };
  struct TimeSum {
    __m256i lanes;
  };

  static constexpr const Constants& c = kConstants;

  QUORVEL_PATH_TARGET std::uint64_t continuation_bits(const std::uint8_t* p) const {
    const auto* v = reinterpret_cast<const __m256i*>(p);
    const auto low =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_loadu_si256(v)));
    const auto high =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_loadu_si256(v + 1)));
    return std::uint64_t{low} | std::uint64_t{high} << 32;
  }

  // Four blocks at a time without branches; a run of ten among them is
  // reported after them. The blocks that remain go one at a time.
  QUORVEL_PATH_TARGET QuietScan scan_quiet(const std::uint8_t* p, std::size_t bytes,
                                           std::uint64_t budget, unsigned run) const {
    QuietScan scan;
    scan.run = run;
    RunTracker runs = RunTracker::after_run(run);
    __m256i tens = _mm256_setzero_si256();
    std::uint64_t last = 0;  // the continuation bits of the last block taken
    while (bytes - scan.bytes >= 256) {
      const std::uint8_t* q = p + scan.bytes;
      const std::uint64_t c0 = continuation_bits(q);
      const std::uint64_t c1 = continuation_bits(q + 64);
      const std::uint64_t c2 = continuation_bits(q + 128);
      const std::uint64_t c3 = continuation_bits(q + 192);
      const auto in_blocks =
          static_cast<std::uint64_t>(std::popcount(~c0) + std::popcount(~c1) +
                                     std::popcount(~c2) + std::popcount(~c3));
      if (scan.terminators + in_blocks >= budget) break;
      tens = _mm256_or_si256(
          tens, runs.add(_mm256_set_epi64x(
                    static_cast<long long>(c3), static_cast<long long>(c2),
                    static_cast<long long>(c1), static_cast<long long>(c0))));
      scan.terminators += in_blocks;
      last = c3;
      scan.bytes += 256;
    }
    if (scan.bytes != 0) scan.run = static_cast<unsigned>(std::countl_zero(~last));
    scan.ten_in_a_row = !_mm256_testz_si256(tens, tens);
    if (scan.ten_in_a_row) return scan;
    return scan_quiet_blocks(*this, p, bytes, budget, scan);
  }

  // The reconstruction of the driver, eight values at a time: each code
  // (plus base) becomes the double 2^52 + code by taking the high half of
  // 2^52's bits, and loses the 2^52 again in an exact subtraction; then one
  // division and one addition each, as in the driver.
  QUORVEL_PATH_TARGET void reconstruct(const std::uint32_t* codes, double* values,
                                       std::size_t count, std::uint32_t base,
                                       double scale, double value_min) const {
    const __m256i bases = _mm256_set1_epi32(static_cast<int>(base));
    const __m256i high_of_2p52 = _mm256_set1_epi32(0x43300000);
    const __m256d two_p52 = _mm256_set1_pd(0x1p52);
    const __m256d scales = _mm256_set1_pd(scale);
    const __m256d value_mins = _mm256_set1_pd(value_min);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
      __m256i x = _mm256_add_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + i)), bases);
      // Codes 0, 1, 4, 5 in the low half and 2, 3, 6, 7 in the high one, so
      // that the two halves' unpacking gives codes 0 to 3 and 4 to 7.
      x = _mm256_permute4x64_epi64(x, 0xD8);
      const __m256d low = _mm256_sub_pd(
          _mm256_castsi256_pd(_mm256_unpacklo_epi32(x, high_of_2p52)), two_p52);
      const __m256d high = _mm256_sub_pd(
          _mm256_castsi256_pd(_mm256_unpackhi_epi32(x, high_of_2p52)), two_p52);
      _mm256_storeu_pd(values + i,
                       _mm256_add_pd(_mm256_div_pd(low, scales), value_mins));
      _mm256_storeu_pd(values + i + 4,
                       _mm256_add_pd(_mm256_div_pd(high, scales), value_mins));
    }
    detail::reconstruct(codes + i, values + i, count - i, base, scale, value_min);
  }

  QUORVEL_PATH_TARGET CodeSum code_sum(std::uint32_t start) const {
    return {_mm256_set1_epi32(static_cast<int>(start))};
  }
  QUORVEL_PATH_TARGET TimeSum time_sum() const { return {_mm256_setzero_si256()}; }

  // Sixteen code steps of one or two bytes each at p, with their sums on top
  // of sum, if all four quads are of such steps; false, with nothing done,
  // otherwise. Needs kReach bytes at p.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline bool short_code_quads(
      const std::uint8_t*& p, CodeSum& sum, std::uint32_t* out) const {
    // The quads a to d, each after the bytes of the one before.
    const auto pattern = static_cast<std::uint64_t>(static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))));
    const auto& t = kShortCodeTables;
    const FourGroups q = four_groups<8>(pattern, t.bytes);
    if (q.taken >= kNoQuad) [[unlikely]]
      return false;
    // The 32 bytes that end where octet cd begins hold octet ab at the end
    // of their low half and octet cd at the start of their high one.
    const std::uint8_t* shuffles = t.shuffle.data()->data();
    const __m256i bytes = _mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + q.at[2] - 16)),
        two_halves(
            shuffles + kOctetAtEnd + t.first_quad[q.pattern[0]] +
                t.second_quad[q.pattern[1]],
            shuffles + t.first_quad[q.pattern[2]] + t.second_quad[q.pattern[3]]));
    // 16-bit lanes: the zigzagged steps (at most 14 bits), then the steps.
    const __m256i z = _mm256_maddubs_epi16(vector_of(c.pair_factors),
                                           _mm256_and_si256(bytes, vector_of(c.low7)));
    __m256i steps = _mm256_xor_si256(_mm256_srli_epi16(z, 1),
                                     _mm256_srai_epi16(_mm256_slli_epi16(z, 15), 15));
    // Running sums within each quad: four steps of at most 2^13 fit 16 bits.
    steps = _mm256_add_epi16(steps, _mm256_slli_epi64(steps, 16));
    steps = _mm256_add_epi16(steps, _mm256_slli_epi64(steps, 32));
    // In 32-bit lanes, each quad moved onto the sum of the quads before it.
    const __m256i ab = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(steps));
    const __m256i cd = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(steps, 1));
    const __m256i first =
        _mm256_add_epi32(_mm256_add_epi32(ab, sum.lanes), first_quad_total(ab));
    const __m256i second = _mm256_add_epi32(
        _mm256_add_epi32(cd, _mm256_permutevar8x32_epi32(first, vector_of(c.last32))),
        first_quad_total(cd));
    sum.lanes = _mm256_permutevar8x32_epi32(second, vector_of(c.last32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), second);
    p += q.taken;
    return true;
  }

  // Sixteen code steps from the quads at p, as above, for steps of up to four
  // bytes.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline bool code_quads(
      const std::uint8_t*& p, CodeSum& sum, std::uint32_t* out) const {
    const auto pattern = static_cast<std::uint64_t>(static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))));
    const FourGroups q = four_groups<8>(pattern, kCodeTables.bytes);
    if (q.taken >= kNoQuad) [[unlikely]]
      return false;
    const auto& shuffle = kCodeTables.shuffle;
    const __m256i low = pack32(_mm256_shuffle_epi8(
        two_halves(p, p + q.at[1]),
        two_halves(shuffle[q.pattern[0]].data(), shuffle[q.pattern[1]].data())));
    const __m256i high = pack32(_mm256_shuffle_epi8(
        two_halves(p + q.at[2], p + q.at[3]),
        two_halves(shuffle[q.pattern[2]].data(), shuffle[q.pattern[3]].data())));
    const __m256i first = _mm256_add_epi32(running_sum32(unzigzag32(low)), sum.lanes);
    const __m256i second =
        _mm256_add_epi32(running_sum32(unzigzag32(high)),
                         _mm256_permutevar8x32_epi32(first, vector_of(c.last32)));
    sum.lanes = _mm256_permutevar8x32_epi32(second, vector_of(c.last32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), second);
    p += q.taken;
    return true;
  }

  // Eight timestamp steps from the pairs at p, with their sums on top of
  // sum, if all four pairs fit their table; false, with nothing done,
  // otherwise. Needs kReach bytes at p.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline bool time_pairs(
      const std::uint8_t*& p, TimeSum& sum, std::uint64_t* out) const {
    const FourGroups q = pairs_at(p);
    if (q.taken >= kNoPair) [[unlikely]]
      return false;
    const auto* shuffles = kTimeTables.shuffle.data()->data();
    const auto& shuffle_at = kTimeTables.pair_shuffle;
    // The 32 bytes that end where pair b begins hold pair a at the end of
    // their low half and pair b at the start of their high one: one load
    // brings both to their halves. The same for pairs c and d.
    const __m256i low = pack64(_mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + q.at[1] - 16)),
        two_halves(shuffles + kAtEnd + shuffle_at[q.pattern[0]],
                   shuffles + shuffle_at[q.pattern[1]])));
    const __m256i high = pack64(_mm256_shuffle_epi8(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + q.at[3] - 16)),
        two_halves(shuffles + kAtEnd + shuffle_at[q.pattern[2]],
                   shuffles + shuffle_at[q.pattern[3]])));
    const __m256i first = _mm256_add_epi64(running_sum64(low), sum.lanes);
    const __m256i second =
        _mm256_add_epi64(running_sum64(high), _mm256_permute4x64_epi64(first, 0xFF));
    sum.lanes = _mm256_permute4x64_epi64(second, 0xFF);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), second);
    p += q.taken;
    return true;
  }

  // The four pairs of a group of eight timestamp steps at p.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline FourGroups pairs_at(
      const std::uint8_t* p) const {
    return four_groups<12>(continuation_bits(p), kTimeTables.pair_bytes);
  }

  // A group of eight timestamp steps from each of two chains, a at pa and b
  // at pb, both kRoundReach bytes before the end, on top of their sums in
  // `sums` (chain a's in the low half, b's in the high one). Each vector
  // holds a pair of chain a in its low half and the pair of chain b in its
  // high one, so that the running sums stay within halves: a chain's sum is
  // carried from pair to pair by taking its half's high lane; two vectors of
  // pairs make four timestamps of each chain, stored at once. False if a pair
  // does not fit its table: then pa, pb and sums are moved on wrongly.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline bool time_group_pair(
      const std::uint8_t*& pa, const std::uint8_t*& pb, __m256i& sums,
      std::uint64_t* out_a, std::uint64_t* out_b) const {
    const auto& t = kTimeTables;
    const auto* shuffles = t.shuffle.data()->data();
    const std::uint64_t ma = continuation_bits(pa);
    const std::uint64_t mb = continuation_bits(pb);
    unsigned xa = ma & 0xFFF;
    unsigned xb = mb & 0xFFF;
    // A pair that does not fit takes kNoPair bytes: the pairs after it are
    // then read from further on (within kRoundReach), and the group is
    // refused.
    unsigned at_a = 0;
    unsigned at_b = 0;
    __m256i x = sums;
    __m256i even = sums;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const __m256i steps = pack64(_mm256_shuffle_epi8(
          two_halves(pa + at_a, pb + at_b),
          two_halves(shuffles + t.pair_shuffle[xa], shuffles + t.pair_shuffle[xb])));
      at_a += t.pair_bytes[xa];
      at_b += t.pair_bytes[xb];
      // (After a pair that does not fit, the shift only has to be defined.)
      xa = (ma >> (at_a & 63)) & 0xFFF;
      xb = (mb >> (at_b & 63)) & 0xFFF;
      x = _mm256_add_epi64(_mm256_add_epi64(steps, _mm256_slli_si256(steps, 8)),
                           _mm256_unpackhi_epi64(x, x));
      if (j % 2 == 0) {
        even = x;
      } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_a + 2 * j - 2),
                            _mm256_permute2x128_si256(even, x, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_b + 2 * j - 2),
                            _mm256_permute2x128_si256(even, x, 0x31));
      }
    }
    sums = x;
    pa += at_a;
    pb += at_b;
    return (at_a | at_b) < kNoPair;
  }

  // The rounds of the driver: chains 0 and 1 in the halves of one vector of
  // sums, chains 2 and 3 in another. Stops before a round in which a group
  // does not fit the tables, which the driver then reads group by group.
  template <class AfterRound>
  QUORVEL_PATH_TARGET std::size_t time_rounds(TimeRounds<TimeSum>& chains,
                                              std::size_t rounds,
                                              const std::uint8_t* end,
                                              const AfterRound& after_round) const {
    static_assert(kParts == 4);
    const std::uint8_t* p0 = chains.p[0];
    const std::uint8_t* p1 = chains.p[1];
    const std::uint8_t* p2 = chains.p[2];
    const std::uint8_t* p3 = chains.p[3];
    std::uint64_t* out = chains.out[0];
    const std::ptrdiff_t at1 = chains.out[1] - out;
    const std::ptrdiff_t at2 = chains.out[2] - out;
    const std::ptrdiff_t at3 = chains.out[3] - out;
    __m256i s01 = _mm256_blend_epi32(chains.sums[0].lanes, chains.sums[1].lanes, 0xF0);
    __m256i s23 = _mm256_blend_epi32(chains.sums[2].lanes, chains.sums[3].lanes, 0xF0);
    std::size_t r = 0;
    for (; r < rounds && end - p3 >= static_cast<std::ptrdiff_t>(kRoundReach); ++r) {
      // Nothing moves on unless all four groups fit; what a group that
      // does not fit wrote is written again.
      const std::uint8_t* q0 = p0;
      const std::uint8_t* q1 = p1;
      const std::uint8_t* q2 = p2;
      const std::uint8_t* q3 = p3;
      __m256i t01 = s01;
      __m256i t23 = s23;
      const bool fit = time_group_pair(q0, q1, t01, out, out + at1) &
                       time_group_pair(q2, q3, t23, out + at2, out + at3);
      if (!fit) [[unlikely]]
        break;
      p0 = q0;
      p1 = q1;
      p2 = q2;
      p3 = q3;
      s01 = t01;
      s23 = t23;
      out += kTimeGroup;
      after_round(r);
    }
    chains.p = {p0, p1, p2, p3};
    chains.out = {out, out + at1, out + at2, out + at3};
    chains.sums[0].lanes = _mm256_permute4x64_epi64(s01, 0x55);
    chains.sums[1].lanes = _mm256_permute4x64_epi64(s01, 0xFF);
    chains.sums[2].lanes = _mm256_permute4x64_epi64(s23, 0x55);
    chains.sums[3].lanes = _mm256_permute4x64_epi64(s23, 0xFF);
    return r;
  }

  // Code steps one varint at a time, on top of the sum in *lanes. Kept out
  // of line: called only where a group does not fit, it would otherwise
  // crowd the registers of the loops.
  QUORVEL_PATH_TARGET __attribute__((noinline)) static const std::uint8_t*
  code_steps_one_by_one(const std::uint8_t* p, const std::uint8_t* end, unsigned need,
                        __m256i* lanes, std::uint32_t* out) {
    auto code = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(*lanes));
    for (unsigned j = 0; j < need; ++j) {
      code += static_cast<std::uint32_t>(zigzag_decode(next_varint<false>(p, end)));
      out[j] = code;
    }
    *lanes = _mm256_set1_epi32(static_cast<int>(code));
    return p;
  }
  QUORVEL_PATH_TARGET __attribute__((noinline)) static const std::uint8_t*
  time_steps_one_by_one(const std::uint8_t* p, const std::uint8_t* end, unsigned need,
                        __m256i* lanes, std::uint64_t* out) {
    auto t = static_cast<std::uint64_t>(_mm256_extract_epi64(*lanes, 0));
    for (unsigned j = 0; j < need; ++j) {
      t += next_varint<false>(p, end);
      out[j] = t;
    }
    *lanes = _mm256_set1_epi64x(static_cast<long long>(t));
    return p;
  }

  // A group of code steps that the short quads did not take: by the quads of
  // up to four bytes, or else one varint at a time.
  QUORVEL_PATH_TARGET __attribute__((noinline)) const std::uint8_t* code_group_slowly(
      const std::uint8_t* p, const std::uint8_t* end, __m256i* lanes,
      std::uint32_t* out) const {
    CodeSum sum{*lanes};
    if (code_quads(p, sum, out)) {
      *lanes = sum.lanes;
      return p;
    }
    return code_steps_one_by_one(p, end, kCodeGroup, lanes, out);
  }

  QUORVEL_PATH_TARGET void code_steps(const std::uint8_t*& p, const std::uint8_t* end,
                                      unsigned need, CodeSum& sum,
                                      std::uint32_t* out) const {
    if (need == kCodeGroup && end - p >= static_cast<std::ptrdiff_t>(kReach)) {
      code_group(p, end, sum, out);
      return;
    }
    __m256i lanes = sum.lanes;
    p = code_steps_one_by_one(p, end, need, &lanes, out);
    sum.lanes = lanes;
  }

  QUORVEL_PATH_TARGET void time_steps(const std::uint8_t*& p, const std::uint8_t* end,
                                      unsigned need, TimeSum& sum,
                                      std::uint64_t* out) const {
    if (need == kTimeGroup && end - p >= static_cast<std::ptrdiff_t>(kReach)) {
      time_group(p, end, sum, out);
      return;
    }
    __m256i lanes = sum.lanes;
    p = time_steps_one_by_one(p, end, need, &lanes, out);
    sum.lanes = lanes;
  }

  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline void code_group(
      const std::uint8_t*& p, const std::uint8_t* end, CodeSum& sum,
      std::uint32_t* out) const {
    if (!short_code_quads(p, sum, out)) [[unlikely]] {
      __m256i lanes = sum.lanes;
      p = code_group_slowly(p, end, &lanes, out);
      sum.lanes = lanes;
    }
  }
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline void time_group(
      const std::uint8_t*& p, const std::uint8_t* end, TimeSum& sum,
      std::uint64_t* out) const {
    if (!time_pairs(p, sum, out)) [[unlikely]] {
      __m256i lanes = sum.lanes;
      p = time_steps_one_by_one(p, end, kTimeGroup, &lanes, out);
      sum.lanes = lanes;
    }
  }
};

static_assert(ReconstructsItself<Avx2Kernel> && TakesTimeRounds<Avx2Kernel>);

}  // namespace

const DecodePath kAvx2Path = {
    "avx2",
    avx2_supported,
    check_stream_with<Avx2Kernel>,
    decode_with<Avx2Kernel>,
};

}  // namespace quorvel::detail

#endif
