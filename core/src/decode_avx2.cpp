// The decoder path for processors with AVX2 (and BMI1): byte shuffles gather
// a group of varints into vector lanes, where their 7-bit groups are joined by
// two multiply-adds. It avoids BMI2's bit extract and deposit, which the AMD
// processors before Zen 3 execute slowly.
//
// A group of sixteen code steps is four quads: the high bits of the eight
// bytes where a quad begins name, in a table, the shuffle that spreads its
// four varints into 32-bit lanes, if they end within those bytes and have at
// most four bytes each, and the bytes they take. A group of eight timestamp
// steps is four pairs: the high bits of the twelve bytes where a pair begins
// name the shuffle that moves its two varints into 64-bit lanes, if they end
// within those bytes and have at most eight bytes each. A group that does not
// fit is read one varint at a time.
#include "decode_paths.hpp"

#if QUORVEL_X86_PATHS

#include <immintrin.h>

#include <array>
#include <bit>

#define QUORVEL_PATH_TARGET __attribute__((target("avx2,bmi,popcnt")))
#include "decode_driver.hpp"

namespace quorvel::detail {
namespace {

bool avx2_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("popcnt");
}

// For each pattern of high bits of eight bytes (bit k: byte k continues), the
// bytes that the first four varints among them take, and the shuffle that
// moves varint k into 32-bit lane k, its bytes from the lane's low end,
// zeros after them. Patterns whose first four varints do not end within the
// eight bytes, or take five bytes or more, have kNoQuad bytes.
inline constexpr unsigned kNoQuad = 16;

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

// For each pattern of high bits of twelve bytes, the first two varints among
// them, if they end within those bytes and have at most eight bytes each: the
// bytes they take (2 to 12), and where in `shuffle` the shuffle begins that
// moves them into two 64-bit lanes (their bytes from the lane's low end,
// zeros after them). Patterns whose varints do not fit take kNoPair bytes.
inline constexpr unsigned kNoPair = 16;

struct TimeTables {
  std::array<std::uint8_t, 4096> pair_bytes{};
  std::array<std::uint16_t, 4096> pair_shuffle{};
  alignas(16) std::array<std::array<std::uint8_t, 16>, 64> shuffle{};
};

constexpr TimeTables make_time_tables() {
  TimeTables tables;
  // Shuffle 8 * (first - 1) + second - 1 takes varints of `first` and
  // `second` bytes.
  for (unsigned first = 1; first <= 8; ++first) {
    for (unsigned second = 1; second <= 8; ++second) {
      auto& shuffle = tables.shuffle[8 * (first - 1) + second - 1];
      for (unsigned j = 0; j < 8; ++j) {
        shuffle[j] = static_cast<std::uint8_t>(j < first ? j : 0x80);
        shuffle[8 + j] = static_cast<std::uint8_t>(j < second ? first + j : 0x80);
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

struct Avx2Kernel {
  static constexpr unsigned kCodeGroup = 16;
  static constexpr unsigned kTimeGroup = 8;
  // A group reads at most the 64 bytes from its first one.
  static constexpr std::size_t kReach = 64;
  // The last code or timestamp, in every lane.
  struct CodeSum {
    __m256i lanes;
  };
  struct TimeSum {
    __m256i lanes;
  };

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

  QUORVEL_PATH_TARGET CodeSum code_sum(std::uint32_t start) const {
    return {_mm256_set1_epi32(static_cast<int>(start))};
  }
  QUORVEL_PATH_TARGET TimeSum time_sum() const { return {_mm256_setzero_si256()}; }

  // The 16 bytes at a and at b, in the low and the high half.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET static inline __m256i two_halves(
      const std::uint8_t* a, const std::uint8_t* b) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
  }

  // The 7-bit groups of each lane's bytes (low byte first, zeros after the
  // varint) joined into one number: pairs into 14 bits and quads into 28 by
  // multiply-adds, which completes 32-bit lanes; 64-bit lanes join their two
  // halves into 56 bits.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET static inline __m256i pack32(
      __m256i bytes) {
    const __m256i groups = _mm256_and_si256(bytes, _mm256_set1_epi8(0x7F));
    // Bytes 1 and 128: the first factor of the byte multiply-add is unsigned.
    const __m256i pairs =
        _mm256_maddubs_epi16(_mm256_set1_epi16(static_cast<short>(0x8001)), groups);
    return _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x40000001));  // 1 and 2^14
  }
  [[gnu::always_inline]] QUORVEL_PATH_TARGET static inline __m256i pack64(
      __m256i bytes) {
    // The two 28-bit halves h and l are in the lane as h * 2^32 + l; taking
    // h * (2^32 - 2^28) away leaves h * 2^28 + l.
    const __m256i quads = pack32(bytes);
    const __m256i excess =
        _mm256_mul_epu32(_mm256_srli_epi64(quads, 32), _mm256_set1_epi64x(0xF0000000));
    return _mm256_sub_epi64(quads, excess);
  }

  // The steps of a quad from the zigzagged numbers in its lanes.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET static inline __m256i unzigzag(__m256i z) {
    // z / 2, with all bits flipped for odd z.
    const __m256i odd = _mm256_srai_epi32(_mm256_slli_epi32(z, 31), 31);
    return _mm256_xor_si256(_mm256_srli_epi32(z, 1), odd);
  }

  // Running sums of the eight 32-bit lanes, modulo 2^32.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET static inline __m256i running_sum32(
      __m256i x) {
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
    x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
    const __m256i low_total = _mm256_shuffle_epi32(x, 0xFF);
    return _mm256_add_epi32(x, _mm256_permute2x128_si256(low_total, low_total, 0x08));
  }

  // Running sums of the four 64-bit lanes, modulo 2^64.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET static inline __m256i running_sum64(
      __m256i x) {
    x = _mm256_add_epi64(x, _mm256_slli_si256(x, 8));
    return _mm256_add_epi64(
        x, _mm256_blend_epi32(_mm256_setzero_si256(), _mm256_permute4x64_epi64(x, 0x55),
                              0xF0));
  }

  template <bool kRoom = false>
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline void code_steps(
      const std::uint8_t*& p, const std::uint8_t* end, unsigned need, CodeSum& sum,
      std::uint32_t* out) const {
    if (need == kCodeGroup && (kRoom || end - p >= static_cast<std::ptrdiff_t>(kReach)))
        [[likely]] {
      // The quads: patterns a to d, each after the bytes of the one before.
      const auto pattern =
          static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)))));
      const unsigned a = pattern & 0xFF;
      const unsigned at_b = kCodeTables.bytes[a];
      const unsigned b = (pattern >> at_b) & 0xFF;
      const unsigned b_bytes = kCodeTables.bytes[b];
      const unsigned at_c = at_b + b_bytes;
      const unsigned c = (pattern >> at_c) & 0xFF;
      const unsigned c_bytes = kCodeTables.bytes[c];
      const unsigned at_d = at_c + c_bytes;
      const unsigned d = (pattern >> at_d) & 0xFF;
      const unsigned d_bytes = kCodeTables.bytes[d];
      if (((at_b | b_bytes | c_bytes | d_bytes) & kNoQuad) == 0) [[likely]] {
        const auto& shuffle = kCodeTables.shuffle;
        const __m256i low = pack32(_mm256_shuffle_epi8(
            two_halves(p, p + at_b), two_halves(shuffle[a].data(), shuffle[b].data())));
        const __m256i high = pack32(
            _mm256_shuffle_epi8(two_halves(p + at_c, p + at_d),
                                two_halves(shuffle[c].data(), shuffle[d].data())));
        const __m256i first = _mm256_add_epi32(running_sum32(unzigzag(low)), sum.lanes);
        const __m256i first_last =
            _mm256_permute4x64_epi64(_mm256_shuffle_epi32(first, 0xFF), 0xFF);
        const __m256i second =
            _mm256_add_epi32(running_sum32(unzigzag(high)), first_last);
        sum.lanes = _mm256_permute4x64_epi64(_mm256_shuffle_epi32(second, 0xFF), 0xFF);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), second);
        p += at_d + d_bytes;
        return;
      }
    }
    auto code = static_cast<std::uint32_t>(_mm256_cvtsi256_si32(sum.lanes));
    for (unsigned j = 0; j < need; ++j) {
      code += static_cast<std::uint32_t>(zigzag_decode(next_varint<false>(p, end)));
      out[j] = code;
    }
    sum.lanes = _mm256_set1_epi32(static_cast<int>(code));
  }

  template <bool kRoom = false>
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline void time_steps(
      const std::uint8_t*& p, const std::uint8_t* end, unsigned need, TimeSum& sum,
      std::uint64_t* out) const {
    if (need == kTimeGroup && (kRoom || end - p >= static_cast<std::ptrdiff_t>(kReach)))
        [[likely]] {
      // The pairs: patterns a to d, each after the bytes of the one before.
      const std::uint64_t continues = continuation_bits(p);
      const unsigned a = continues & 0xFFF;
      const unsigned at_b = kTimeTables.pair_bytes[a];
      const unsigned b = (continues >> at_b) & 0xFFF;
      const unsigned b_bytes = kTimeTables.pair_bytes[b];
      const unsigned at_c = at_b + b_bytes;
      const unsigned c = (continues >> at_c) & 0xFFF;
      const unsigned c_bytes = kTimeTables.pair_bytes[c];
      const unsigned at_d = at_c + c_bytes;
      const unsigned d = (continues >> at_d) & 0xFFF;
      const unsigned d_bytes = kTimeTables.pair_bytes[d];
      if (((at_b | b_bytes | c_bytes | d_bytes) & kNoPair) == 0) [[likely]] {
        const auto* shuffles = kTimeTables.shuffle.data()->data();
        const auto& at = kTimeTables.pair_shuffle;
        const __m256i low = pack64(_mm256_shuffle_epi8(
            two_halves(p, p + at_b), two_halves(shuffles + at[a], shuffles + at[b])));
        const __m256i high =
            pack64(_mm256_shuffle_epi8(two_halves(p + at_c, p + at_d),
                                       two_halves(shuffles + at[c], shuffles + at[d])));
        const __m256i first = _mm256_add_epi64(running_sum64(low), sum.lanes);
        const __m256i second = _mm256_add_epi64(running_sum64(high),
                                                _mm256_permute4x64_epi64(first, 0xFF));
        sum.lanes = _mm256_permute4x64_epi64(second, 0xFF);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), second);
        p += at_d + d_bytes;
        return;
      }
    }
    auto t = static_cast<std::uint64_t>(_mm256_extract_epi64(sum.lanes, 0));
    for (unsigned j = 0; j < need; ++j) {
      t += next_varint<false>(p, end);
      out[j] = t;
    }
    sum.lanes = _mm256_set1_epi64x(static_cast<long long>(t));
  }

  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline void code_group(
      const std::uint8_t*& p, const std::uint8_t* end, CodeSum& sum,
      std::uint32_t* out) const {
    code_steps<true>(p, end, kCodeGroup, sum, out);
  }
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline void time_group(
      const std::uint8_t*& p, const std::uint8_t* end, TimeSum& sum,
      std::uint64_t* out) const {
    time_steps<true>(p, end, kTimeGroup, sum, out);
  }
};

}  // namespace

const DecodePath kAvx2Path = {
    "avx2",
    avx2_supported,
    check_stream_with<Avx2Kernel>,
    decode_with<Avx2Kernel>,
};

}  // namespace quorvel::detail

#endif
