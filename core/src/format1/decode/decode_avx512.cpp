// The decoder path for processors with AVX-512 (F, BW, DQ, VBMI, VBMI2,
// VPOPCNTDQ) and BMI2. Its kernel takes a group of varints at a time from a
// 64-byte window: the positions of the window's terminators (bytes with a
// clear high bit) are compressed into one vector, from which a byte shuffle
// gathers each varint's bytes into a lane of its own, sixteen code steps in
// 32-bit lanes or eight timestamp steps in 64-bit lanes. A group that does
// not fit its window, or whose varints are longer than their lanes (five
// bytes for a code step, nine for a timestamp step), is read one varint at a
// time.
#include "format1/decode/decode_paths.hpp"

#if QUORVEL_X86_PATHS

// GCC 12 warns about the deliberately undefined vectors inside its own
// AVX-512 intrinsics.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#define QUORVEL_PATH_TARGET                                                          \
  __attribute__((                                                                    \
      target("avx512f,avx512bw,avx512dq,avx512vbmi,avx512vbmi2,avx512vpopcntdq,bmi," \
             "bmi2,popcnt,lzcnt")))
#include "format1/decode/decode_driver.hpp"

namespace quorvel::detail {
namespace {

bool avx512_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
}

// Each 64-bit lane of x shifted up by k, with the top bits of the lane
// before it (of `before` for lane 0) shifted in.
template <int k>
[[gnu::always_inline]] QUORVEL_PATH_TARGET inline __m512i shift_in(__m512i x,
                                                                   __m512i before) {
  return _mm512_shldi_epi64(x, _mm512_alignr_epi64(x, before, 7), k);
}

// Runs of continuation bytes across eight blocks of 64 at once, one block per
// 64-bit lane (bit k of a lane: the high bit of the block's byte k). The
// vectors hold, for lengths 1, 2 and 4, a bit where a run of that length
// ends in the last eight blocks; their lane 7 carries into the next ones.
struct RunTracker {
  __m512i ones;
  __m512i twos;
  __m512i fours;

  // The tracker after blocks ending in a run of `run` continuation bytes
  // (below 10) preceded by a terminator.
  QUORVEL_PATH_TARGET static RunTracker after_run(unsigned run) {
    const std::uint64_t c = run == 0 ? 0 : ~0ull << (64 - run);
    const std::uint64_t two = c & (c << 1);
    return {_mm512_set1_epi64(static_cast<long long>(c)),
            _mm512_set1_epi64(static_cast<long long>(two)),
            _mm512_set1_epi64(static_cast<long long>(two & (two << 2)))};
  }

  // Takes in the next eight blocks; returns a mask of those in which a run
  // of ten ends.
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline __mmask8 add(__m512i c) {
    const __m512i two = _mm512_and_si512(c, shift_in<1>(c, ones));
    const __m512i four = _mm512_and_si512(two, shift_in<2>(two, twos));
    const __m512i eight = _mm512_and_si512(four, shift_in<4>(four, fours));
    const __m512i ten = _mm512_and_si512(eight, shift_in<8>(two, twos));
    ones = c;
    twos = two;
    fours = four;
    return _mm512_test_epi64_mask(ten, ten);
  }
};

// The constant vectors of the decoder, made once per stream. Made out of
// line, so that the compiler keeps them rather than rebuilding each one from
// an immediate in every step of the loop.
struct Constants {
  __m512i next_start;  // byte i: i + 1, where a varint ending at i is followed
  __m512i lane4;       // byte 4j + k: j
  __m512i in_lane4;    // byte 4j + k: k
  __m512i lane8;       // byte 8j + k: j
  __m512i in_lane8;    // byte 8j + k: k
  __m512i low7_of16;   // the low 7 bits of every 16-bit lane
  __m512i low14_of32;  // the low 14 bits of every 32-bit lane
  __m512i low28_of64;  // the low 28 bits of every 64-bit lane
  __m512i last32;      // 15 in every 32-bit lane
  __m512i last64;      // 7 in every 64-bit lane
};

QUORVEL_PATH_TARGET __attribute__((noinline)) Constants make_constants() {
  alignas(64) std::uint8_t bytes[5][64];
  for (int i = 0; i < 64; ++i) {
    bytes[0][i] = static_cast<std::uint8_t>(i + 1);
    bytes[1][i] = static_cast<std::uint8_t>(i / 4);
    bytes[2][i] = static_cast<std::uint8_t>(i % 4);
    bytes[3][i] = static_cast<std::uint8_t>(i / 8);
    bytes[4][i] = static_cast<std::uint8_t>(i % 8);
  }
  return {_mm512_load_si512(bytes[0]), _mm512_load_si512(bytes[1]),
          _mm512_load_si512(bytes[2]), _mm512_load_si512(bytes[3]),
          _mm512_load_si512(bytes[4]), _mm512_set1_epi16(0x7F),
          _mm512_set1_epi32(0x3FFF),   _mm512_set1_epi64(0x0FFFFFFF),
          _mm512_set1_epi32(15),       _mm512_set1_epi64(7)};
}

// The 64 bytes at p, or the `available` of them before the payload's end
// followed by zeros. The zeros look like terminators, but only after the last
// of the section's own, which lies before the end.
QUORVEL_PATH_TARGET __attribute__((always_inline)) inline __m512i load_window(
    const std::uint8_t* p, const std::uint8_t* end) {
  const auto available = static_cast<std::size_t>(end - p);
  if (available >= 64) [[likely]]
    return _mm512_loadu_si512(p);
  return _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, static_cast<unsigned>(available)), p);
}

// The terminators of a window: its bytes with the high bit clear.
QUORVEL_PATH_TARGET __attribute__((always_inline)) inline std::uint64_t terminators_of(
    __m512i window) {
  return _cvtmask64_u64(
      _mm512_testn_epi8_mask(window, _mm512_set1_epi8(static_cast<char>(0x80))));
}

// Each lane's varint bytes from a window whose terminators are known: lane j
// (of 4 or 8 bytes) holds the bytes of the window's varint j from its start,
// zeros after its end.
template <int kLaneBytes>
QUORVEL_PATH_TARGET __attribute__((always_inline)) inline __m512i gather_lanes(
    __m512i window, std::uint64_t terminators, const Constants& c) {
  // Byte j of starts: where varint j + 1 starts.
  const __m512i starts = _mm512_maskz_compress_epi8(terminators, c.next_start);
  const __m512i next =
      _mm512_permutexvar_epi8(kLaneBytes == 4 ? c.lane4 : c.lane8, starts);
  // Lane j starts where lane j - 1's successor does; lane 0 at 0.
  const __m512i first = kLaneBytes == 4
                            ? _mm512_alignr_epi32(next, _mm512_setzero_si512(), 15)
                            : _mm512_alignr_epi64(next, _mm512_setzero_si512(), 7);
  const __m512i index =
      _mm512_add_epi8(first, kLaneBytes == 4 ? c.in_lane4 : c.in_lane8);
  return _mm512_maskz_permutexvar_epi8(_mm512_cmplt_epu8_mask(index, next), index,
                                       window);
}

// The 7-bit groups of each lane's bytes (low byte first) joined into one
// number: pairs into 14 bits and quads into 28, which completes lanes of 4
// bytes; lanes of 8 join their two halves into 56 bits. Each step keeps the
// low part of a field and takes the rest from the field shifted down, which
// is quicker than multiplying the parts into place. The continuation bits
// need no clearing beforehand: those of the bytes before a lane's last one
// land, in turn, just above the low part that a later step keeps, so it drops
// them; that of the lane's last byte is clear in a lane that fits.
template <int kLaneBytes>
QUORVEL_PATH_TARGET __attribute__((always_inline)) inline __m512i pack_lanes(
    __m512i bytes, const Constants& c) {
  const __m512i pairs =
      _mm512_ternarylogic_epi64(c.low7_of16, bytes, _mm512_srli_epi16(bytes, 1), 0xCA);
  const __m512i quads =
      _mm512_ternarylogic_epi64(c.low14_of32, pairs, _mm512_srli_epi32(pairs, 2), 0xCA);
  if constexpr (kLaneBytes == 4) return quads;
  return _mm512_ternarylogic_epi64(c.low28_of64, quads, _mm512_srli_epi64(quads, 4),
                                   0xCA);
}

// Reads `count` varints at p one by one into the lanes of a vector, passing
// each through `keep`; advances p. Written inline: a call in the decoding
// loop would make the compiler spill every vector register around it.
template <class T, class Keep>
QUORVEL_PATH_TARGET __attribute__((always_inline)) inline __m512i read_varints(
    const std::uint8_t*& p, const std::uint8_t* end, unsigned count, Keep keep) {
  alignas(64) T lanes[64 / sizeof(T)] = {};
  const std::uint8_t* q = p;
  for (unsigned j = 0; j < count; ++j) lanes[j] = keep(next_varint<true>(q, end));
  p = q;
  return _mm512_load_si512(lanes);
}

// The steps that the value section's varints stand for: decoded from zigzag,
// modulo 2^32, sixteen to a vector.
struct CodeSteps {
  static constexpr int kLaneBytes = 4;
  // A varint of five bytes or more does not fit (its fourth byte continues);
  // one of four has 28 bits, whose zigzag decoding in 32 bits is exact.
  QUORVEL_PATH_TARGET __attribute__((always_inline)) static inline bool fit(
      __m512i bytes, unsigned need) {
    return (_mm512_movepi32_mask(bytes) & _bzhi_u32(0xFFFF, need)) == 0;
  }
  QUORVEL_PATH_TARGET __attribute__((always_inline)) static inline __m512i of_lanes(
      __m512i bytes, const Constants& c) {
    const __m512i z = pack_lanes<4>(bytes, c);
    const __m512i sign = _mm512_srai_epi32(_mm512_slli_epi32(z, 31), 31);
    return _mm512_xor_si512(_mm512_srli_epi32(z, 1), sign);
  }
  QUORVEL_PATH_TARGET __attribute__((always_inline)) static inline __m512i read(
      const std::uint8_t*& p, const std::uint8_t* end, unsigned count) {
    return read_varints<std::uint32_t>(p, end, count, [](std::uint64_t z) {
      return static_cast<std::uint32_t>(zigzag_decode(z));
    });
  }
};

// The steps that the timestamp section's varints stand for, modulo 2^64,
// eight to a vector.
struct TimeSteps {
  static constexpr int kLaneBytes = 8;
  // A varint continuing past its lane's eighth byte would lose bits.
  QUORVEL_PATH_TARGET __attribute__((always_inline)) static inline bool fit(
      __m512i bytes, unsigned need) {
    return (_mm512_movepi64_mask(bytes) & _bzhi_u32(0xFF, need)) == 0;
  }
  QUORVEL_PATH_TARGET __attribute__((always_inline)) static inline __m512i of_lanes(
      __m512i bytes, const Constants& c) {
    return pack_lanes<8>(bytes, c);
  }
  QUORVEL_PATH_TARGET __attribute__((always_inline)) static inline __m512i read(
      const std::uint8_t*& p, const std::uint8_t* end, unsigned count) {
    return read_varints<std::uint64_t>(p, end, count,
                                       [](std::uint64_t v) { return v; });
  }
};

// The next `need` steps of a section at p (1 to 16 code steps or 1 to 8
// timestamp steps) in its lanes from 0; lanes from `need` on hold anything.
// Advances p past them; never reads at or past end. With kRoom the caller
// makes sure that 64 bytes lie between p and end.
template <class Steps, bool kRoom>
QUORVEL_PATH_TARGET __attribute__((always_inline)) inline __m512i next_steps(
    const std::uint8_t*& p, const std::uint8_t* end, unsigned need,
    const Constants& c) {
  const __m512i window = kRoom ? _mm512_loadu_si512(p) : load_window(p, end);
  const std::uint64_t terminators = terminators_of(window);
  // The terminator of step need - 1, if the window holds it.
  const std::uint64_t last = _pdep_u64(std::uint64_t{1} << (need - 1), terminators);
  if (last != 0) [[likely]] {
    const __m512i bytes = gather_lanes<Steps::kLaneBytes>(window, terminators, c);
    if (Steps::fit(bytes, need)) [[likely]] {
      p += std::countr_zero(last) + 1;
      return Steps::of_lanes(bytes, c);
    }
  }
  return Steps::read(p, end, need);
}

// Running sums of the 32-bit lanes of x in order, on top of `carry` (a vector
// of one value), modulo 2^32.
QUORVEL_PATH_TARGET __attribute__((always_inline)) inline __m512i running_sum32(
    __m512i x, __m512i carry) {
  const __m512i zero = _mm512_setzero_si512();
  x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));
  x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));
  x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));
  x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));
  return _mm512_add_epi32(x, carry);
}

// The same for 64-bit lanes, modulo 2^64.
QUORVEL_PATH_TARGET __attribute__((always_inline)) inline __m512i running_sum64(
    __m512i x, __m512i carry) {
  const __m512i zero = _mm512_setzero_si512();
  x = _mm512_add_epi64(x, _mm512_alignr_epi64(x, zero, 7));
  x = _mm512_add_epi64(x, _mm512_alignr_epi64(x, zero, 6));
  x = _mm512_add_epi64(x, _mm512_alignr_epi64(x, zero, 4));
  return _mm512_add_epi64(x, carry);
}

struct Avx512Kernel {
  static constexpr unsigned kCodeGroup = 16;
  static constexpr unsigned kTimeGroup = 8;
  static constexpr std::size_t kReach = 64;
  // The last code or timestamp, in every lane.
  struct CodeSum {
    __m512i lanes;
  };
  struct TimeSum {
    __m512i lanes;
  };

  Constants c = make_constants();

  QUORVEL_PATH_TARGET std::uint64_t continuation_bits(const std::uint8_t* p) const {
    return _cvtmask64_u64(_mm512_movepi8_mask(_mm512_loadu_si512(p)));
  }

  // Eight blocks at a time without branches; a run of ten among them is
  // reported after them. The blocks that remain go one at a time.
  QUORVEL_PATH_TARGET QuietScan scan_quiet(const std::uint8_t* p, std::size_t bytes,
                                           std::uint64_t budget, unsigned run) const {
    QuietScan scan;
    scan.run = run;
    RunTracker runs = RunTracker::after_run(run);
    __mmask8 ten_in_a_row = 0;
    std::uint64_t last = 0;  // the continuation bits of the last block taken
    while (bytes - scan.bytes >= 512) {
      __m512i continuation = _mm512_setzero_si512();
      std::uint64_t block = 0;
      for (int j = 0; j < 8; ++j) {
        block = continuation_bits(p + scan.bytes + 64 * j);
        continuation =
            _mm512_mask_set1_epi64(continuation, static_cast<__mmask8>(1u << j),
                                   static_cast<long long>(block));
      }
      const auto in_blocks = static_cast<std::uint64_t>(
          _mm512_reduce_add_epi64(_mm512_popcnt_epi64(_mm512_ternarylogic_epi64(
              continuation, continuation, continuation, 0x55))));
      if (scan.terminators + in_blocks >= budget) break;
      ten_in_a_row |= runs.add(continuation);
      scan.terminators += in_blocks;
      last = block;
      scan.bytes += 512;
    }
    if (scan.bytes != 0) scan.run = static_cast<unsigned>(std::countl_zero(~last));
    scan.ten_in_a_row = ten_in_a_row != 0;
    if (scan.ten_in_a_row) return scan;
    return scan_quiet_blocks(*this, p, bytes, budget, scan);
  }

  QUORVEL_PATH_TARGET CodeSum code_sum(std::uint32_t start) const {
    return {_mm512_set1_epi32(static_cast<int>(start))};
  }
  QUORVEL_PATH_TARGET TimeSum time_sum() const { return {_mm512_setzero_si512()}; }

  template <bool kRoom = false>
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline void code_steps(
      const std::uint8_t*& p, const std::uint8_t* end, unsigned need, CodeSum& sum,
      std::uint32_t* out) const {
    const __m512i codes =
        running_sum32(next_steps<CodeSteps, kRoom>(p, end, need, c), sum.lanes);
    sum.lanes = _mm512_permutexvar_epi32(
        need == 16 ? c.last32 : _mm512_set1_epi32(static_cast<int>(need - 1)), codes);
    _mm512_mask_storeu_epi32(out, static_cast<__mmask16>(_bzhi_u32(0xFFFF, need)),
                             codes);
  }

  template <bool kRoom = false>
  [[gnu::always_inline]] QUORVEL_PATH_TARGET inline void time_steps(
      const std::uint8_t*& p, const std::uint8_t* end, unsigned need, TimeSum& sum,
      std::uint64_t* out) const {
    const __m512i t =
        running_sum64(next_steps<TimeSteps, kRoom>(p, end, need, c), sum.lanes);
    sum.lanes =
        _mm512_permutexvar_epi64(need == 8 ? c.last64 : _mm512_set1_epi64(need - 1), t);
    _mm512_mask_storeu_epi64(out, static_cast<__mmask8>(_bzhi_u32(0xFF, need)), t);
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

const DecodePath kAvx512Path = {
    "avx512",
    avx512_supported,
    check_stream_with<Avx512Kernel>,
    decode_with<Avx512Kernel>,
};

}  // namespace quorvel::detail

#endif
