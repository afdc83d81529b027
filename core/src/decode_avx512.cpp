// The decoder's path for processors with AVX-512 (F, BW, DQ, VBMI, VBMI2,
// VPOPCNTDQ) and BMI2. It gives exactly the results of the portable path:
// every varint means the same number, differences add modulo 2^32 (codes) and
// 2^64 (timestamps) in order, and each value is one division and one addition
// of the same operands.
//
// The framing check takes eight 64-byte blocks at a time. Decoding takes a
// group of varints at a time from a 64-byte window: the positions of the
// window's terminators (bytes with a clear high bit) are compressed into one
// vector, from which a byte shuffle gathers each varint's bytes into a lane of
// its own, sixteen code steps in 32-bit lanes or eight timestamp steps in
// 64-bit lanes. A group that does not fit its window, or whose varints are
// longer than their lanes (five bytes for a code step, nine for a timestamp
// step), is read one varint at a time.
#include "decode_paths.hpp"

#if defined(__x86_64__) && defined(__GNUC__)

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

#include <algorithm>
#include <utility>

#include "quorvel/quorvel.hpp"
#include "quorvel/stream.hpp"

#define QUORVEL_AVX512                                                               \
  __attribute__((                                                                    \
      target("avx512f,avx512bw,avx512dq,avx512vbmi,avx512vbmi2,avx512vpopcntdq,bmi," \
             "bmi2,popcnt,lzcnt")))

namespace quorvel::detail {

bool avx512_path_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("bmi2") &&
         __builtin_cpu_supports("popcnt");
}

namespace {

// Each 64-bit lane of x shifted up by k, with the top bits of the lane
// before it (of `before` for lane 0) shifted in.
template <int k>
QUORVEL_AVX512 __attribute__((always_inline)) inline __m512i shift_in(__m512i x,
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
  QUORVEL_AVX512 static RunTracker after_run(unsigned run) {
    const std::uint64_t c = run == 0 ? 0 : ~0ull << (64 - run);
    const std::uint64_t two = c & (c << 1);
    return {_mm512_set1_epi64(static_cast<long long>(c)),
            _mm512_set1_epi64(static_cast<long long>(two)),
            _mm512_set1_epi64(static_cast<long long>(two & (two << 2)))};
  }

  // Takes in the next eight blocks; returns a mask of those in which a run
  // of ten ends.
  QUORVEL_AVX512 __attribute__((always_inline)) inline __mmask8 add(__m512i c) {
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

}  // namespace

// Blocks that hold neither a split nor the section's last terminators are
// checked eight at a time and without branches; a run of ten among them is
// reported after them.
QUORVEL_AVX512 Section check_section_avx512(const std::uint8_t* data,
                                            std::size_t length, std::size_t pos,
                                            std::uint64_t count) {
  SectionCheck check(pos, count);
  for (;;) {
    const std::uint64_t limit = check.quiet_limit();
    std::uint64_t found = check.found();
    RunTracker runs = RunTracker::after_run(check.run());
    __mmask8 ten_in_a_row = 0;
    std::uint64_t last = 0;  // the continuation bits of the last block taken
    while (length - pos >= 512) {
      __m512i continuation = _mm512_setzero_si512();
      std::uint64_t block = 0;
      for (int j = 0; j < 8; ++j) {
        block = _cvtmask64_u64(
            _mm512_movepi8_mask(_mm512_loadu_si512(data + pos + 64 * j)));
        continuation =
            _mm512_mask_set1_epi64(continuation, static_cast<__mmask8>(1u << j),
                                   static_cast<long long>(block));
      }
      const auto in_blocks = static_cast<std::uint64_t>(
          _mm512_reduce_add_epi64(_mm512_popcnt_epi64(_mm512_ternarylogic_epi64(
              continuation, continuation, continuation, 0x55))));
      if (found + in_blocks >= limit) break;
      ten_in_a_row |= runs.add(continuation);
      found += in_blocks;
      last = block;
      pos += 512;
    }
    if (ten_in_a_row) corrupt("quorvel: corrupt stream");
    if (found != check.found()) {
      check.skip(found, static_cast<unsigned>(std::countl_zero(~last)));
    }
    if (!check.wants_block(64) || length - pos < 64) break;
    check.block(_cvtmask64_u64(_mm512_movepi8_mask(_mm512_loadu_si512(data + pos))),
                pos);
    pos += 64;
  }
  return check.finish(data, length, pos);
}

namespace {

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

QUORVEL_AVX512 __attribute__((noinline)) Constants make_constants() {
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
QUORVEL_AVX512 __attribute__((always_inline)) inline __m512i load_window(
    const std::uint8_t* p, const std::uint8_t* end) {
  const auto available = static_cast<std::size_t>(end - p);
  if (available >= 64) [[likely]]
    return _mm512_loadu_si512(p);
  return _mm512_maskz_loadu_epi8(_bzhi_u64(~0ull, static_cast<unsigned>(available)), p);
}

// The terminators of a window: its bytes with the high bit clear.
QUORVEL_AVX512 __attribute__((always_inline)) inline std::uint64_t terminators_of(
    __m512i window) {
  return _cvtmask64_u64(
      _mm512_testn_epi8_mask(window, _mm512_set1_epi8(static_cast<char>(0x80))));
}

// Each lane's varint bytes from a window whose terminators are known: lane j
// (of 4 or 8 bytes) holds the bytes of the window's varint j from its start,
// zeros after its end.
template <int kLaneBytes>
QUORVEL_AVX512 __attribute__((always_inline)) inline __m512i gather_lanes(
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
QUORVEL_AVX512 __attribute__((always_inline)) inline __m512i pack_lanes(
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
QUORVEL_AVX512 __attribute__((always_inline)) inline __m512i read_varints(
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
  QUORVEL_AVX512 __attribute__((always_inline)) static inline bool fit(__m512i bytes,
                                                                       unsigned need) {
    return (_mm512_movepi32_mask(bytes) & _bzhi_u32(0xFFFF, need)) == 0;
  }
  QUORVEL_AVX512 __attribute__((always_inline)) static inline __m512i of_lanes(
      __m512i bytes, const Constants& c) {
    const __m512i z = pack_lanes<4>(bytes, c);
    const __m512i sign = _mm512_srai_epi32(_mm512_slli_epi32(z, 31), 31);
    return _mm512_xor_si512(_mm512_srli_epi32(z, 1), sign);
  }
  QUORVEL_AVX512 __attribute__((always_inline)) static inline __m512i read(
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
  QUORVEL_AVX512 __attribute__((always_inline)) static inline bool fit(__m512i bytes,
                                                                       unsigned need) {
    return (_mm512_movepi64_mask(bytes) & _bzhi_u32(0xFF, need)) == 0;
  }
  QUORVEL_AVX512 __attribute__((always_inline)) static inline __m512i of_lanes(
      __m512i bytes, const Constants& c) {
    return pack_lanes<8>(bytes, c);
  }
  QUORVEL_AVX512 __attribute__((always_inline)) static inline __m512i read(
      const std::uint8_t*& p, const std::uint8_t* end, unsigned count) {
    return read_varints<std::uint64_t>(p, end, count,
                                       [](std::uint64_t v) { return v; });
  }
};

// The next `need` steps of a section at p (1 to 16 code steps or 1 to 8
// timestamp steps) in its lanes from 0; lanes from `need` on hold anything.
// Advances p past them; never reads at or past end.
template <class Steps>
QUORVEL_AVX512 __attribute__((always_inline)) inline __m512i next_steps(
    const std::uint8_t*& p, const std::uint8_t* end, unsigned need,
    const Constants& c) {
  const __m512i window = load_window(p, end);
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
QUORVEL_AVX512 __attribute__((always_inline)) inline __m512i running_sum32(
    __m512i x, __m512i carry) {
  const __m512i zero = _mm512_setzero_si512();
  x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 15));
  x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 14));
  x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 12));
  x = _mm512_add_epi32(x, _mm512_alignr_epi32(x, zero, 8));
  return _mm512_add_epi32(x, carry);
}

// The same for 64-bit lanes, modulo 2^64.
QUORVEL_AVX512 __attribute__((always_inline)) inline __m512i running_sum64(
    __m512i x, __m512i carry) {
  const __m512i zero = _mm512_setzero_si512();
  x = _mm512_add_epi64(x, _mm512_alignr_epi64(x, zero, 7));
  x = _mm512_add_epi64(x, _mm512_alignr_epi64(x, zero, 6));
  x = _mm512_add_epi64(x, _mm512_alignr_epi64(x, zero, 4));
  return _mm512_add_epi64(x, carry);
}

// One chain of decoding: its reading position, the index of its next point,
// the index after its last, and the running sum so far in every lane.
struct Cursor {
  const std::uint8_t* p;
  std::size_t i;
  std::size_t stop;
  __m512i sum;
};

// Decodes the values of points at.i to at.i + need - 1 (need 1 to 16): the
// codes are running sums of the steps, each value one division and one
// addition.
QUORVEL_AVX512 __attribute__((always_inline)) inline void decode_values(
    Cursor& at, const std::uint8_t* end, unsigned need, const Constants& c,
    __m512d scale, __m512d value_min, double* values) {
  const __m512i codes =
      running_sum32(next_steps<CodeSteps>(at.p, end, need, c), at.sum);
  at.sum = _mm512_permutexvar_epi32(
      need == 16 ? c.last32 : _mm512_set1_epi32(static_cast<int>(need - 1)), codes);
  const __m512d low = _mm512_cvtepu32_pd(_mm512_castsi512_si256(codes));
  const __m512d high = _mm512_cvtepu32_pd(_mm512_extracti64x4_epi64(codes, 1));
  const auto lanes = _bzhi_u32(0xFFFF, need);
  _mm512_mask_storeu_pd(values + at.i, static_cast<__mmask8>(lanes),
                        _mm512_add_pd(_mm512_div_pd(low, scale), value_min));
  _mm512_mask_storeu_pd(values + at.i + 8, static_cast<__mmask8>(lanes >> 8),
                        _mm512_add_pd(_mm512_div_pd(high, scale), value_min));
  at.i += need;
}

// Decodes the timestamps of points at.i to at.i + need - 1 (need 1 to 8),
// relative to the chain's start.
QUORVEL_AVX512 __attribute__((always_inline)) inline void decode_times(
    Cursor& at, const std::uint8_t* end, unsigned need, const Constants& c,
    std::int64_t* timestamps) {
  const __m512i t = running_sum64(next_steps<TimeSteps>(at.p, end, need, c), at.sum);
  at.sum =
      _mm512_permutexvar_epi64(need == 8 ? c.last64 : _mm512_set1_epi64(need - 1), t);
  _mm512_mask_storeu_epi64(timestamps + at.i,
                           static_cast<__mmask8>(_bzhi_u32(0xFF, need)), t);
  at.i += need;
}

// Decodes what is left of a chain of timestamps. Takes the cursor by value,
// so that the loop's cursors never need to be in memory.
QUORVEL_AVX512 void finish_times(Cursor at, const std::uint8_t* end, const Constants& c,
                                 std::int64_t* timestamps) {
  while (at.i < at.stop) {
    const auto need = static_cast<unsigned>(std::min<std::size_t>(8, at.stop - at.i));
    decode_times(at, end, need, c, timestamps);
  }
}

// Adds `base` to timestamps[from, to).
QUORVEL_AVX512 void shift_times(std::int64_t* timestamps, std::size_t from,
                                std::size_t to, std::int64_t base) {
  const __m512i shift = _mm512_set1_epi64(base);
  for (std::size_t i = from; i < to; i += 8) {
    const auto lanes = static_cast<__mmask8>(
        _bzhi_u32(0xFF, static_cast<unsigned>(std::min<std::size_t>(8, to - i))));
    const __m512i t = _mm512_maskz_loadu_epi64(lanes, timestamps + i);
    _mm512_mask_storeu_epi64(timestamps + i, lanes, _mm512_add_epi64(t, shift));
  }
}

// Decodes a checked stream. Independent chains run in one loop, so that the
// processor overlaps them: the values sixteen at a time, and the timestamps
// eight at a time in each quarter of the points. Each quarter after the first
// sums its steps from 0 and is moved onto the last timestamp of the one
// before afterwards. With kConstant every value is value_min and the value
// section is not read.
template <bool kConstant>
QUORVEL_AVX512 void decode_points(const std::uint8_t* data, const CheckedStream& shape,
                                  const ValueDecoder& decode, std::int64_t* timestamps,
                                  double* values) {
  const std::size_t n = shape.n_kept;
  const std::uint8_t* end = data + shape.payload_end;
  const Constants c = make_constants();
  const __m512d scale = _mm512_set1_pd(decode.quant_scale());
  const __m512d value_min = _mm512_set1_pd(decode.value_min());
  const __m512i zero = _mm512_setzero_si512();

  Cursor codes{data + kHeaderSize, n, n, zero};
  if constexpr (kConstant) {
    std::fill(values, values + n, decode.value_min());
  } else {
    // The first code is stored as it is, the others as zigzagged steps.
    const auto code = static_cast<std::uint32_t>(next_varint<true>(codes.p, end));
    codes.i = 1;
    codes.sum = _mm512_set1_epi32(static_cast<int>(code));
    values[0] = decode(code);
  }
  // Quarter k holds the points from k * n / 4 to (k + 1) * n / 4.
  static_assert(kParts == 4);
  const std::size_t q1 = n / 4, q2 = n / 2, q3 = 3 * n / 4;
  Cursor t0{data + shape.timestamps_offset, 0, q1, zero};
  Cursor t1{data + shape.timestamps_splits[0], q1, q2, zero};
  Cursor t2{data + shape.timestamps_splits[1], q2, q3, zero};
  Cursor t3{data + shape.timestamps_splits[2], q3, n, zero};

  while ((kConstant || codes.stop - codes.i >= 32) && t0.stop - t0.i >= 8 &&
         t1.stop - t1.i >= 8 && t2.stop - t2.i >= 8 && t3.stop - t3.i >= 8) {
    if constexpr (!kConstant)
      decode_values(codes, end, 16, c, scale, value_min, values);
    decode_times(t0, end, 8, c, timestamps);
    decode_times(t1, end, 8, c, timestamps);
    if constexpr (!kConstant)
      decode_values(codes, end, 16, c, scale, value_min, values);
    decode_times(t2, end, 8, c, timestamps);
    decode_times(t3, end, 8, c, timestamps);
  }
  while (codes.i < codes.stop) {
    const auto need =
        static_cast<unsigned>(std::min<std::size_t>(16, codes.stop - codes.i));
    decode_values(codes, end, need, c, scale, value_min, values);
  }
  finish_times(t0, end, c, timestamps);
  finish_times(t1, end, c, timestamps);
  finish_times(t2, end, c, timestamps);
  finish_times(t3, end, c, timestamps);
  // Each quarter moves onto the last timestamp of the one before.
  for (const auto& [from, to] :
       {std::pair{q1, q2}, std::pair{q2, q3}, std::pair{q3, n}}) {
    if (from > 0) shift_times(timestamps, from, to, timestamps[from - 1]);
  }
}

}  // namespace

void decode_checked_stream_avx512(const std::uint8_t* data, const CheckedStream& shape,
                                  std::int64_t* timestamps, double* values) {
  const ValueDecoder decode(data[6], load_f64_le(data + 8), load_f64_le(data + 16));
  if (decode.constant()) {
    decode_points<true>(data, shape, decode, timestamps, values);
  } else {
    decode_points<false>(data, shape, decode, timestamps, values);
  }
}

}  // namespace quorvel::detail

#else  // no AVX-512 path on other processors or compilers

namespace quorvel::detail {

bool avx512_path_supported() { return false; }

Section check_section_avx512(const std::uint8_t*, std::size_t, std::size_t,
                             std::uint64_t) {
  corrupt("quorvel: the AVX-512 decoder is not built here");
}

void decode_checked_stream_avx512(const std::uint8_t*, const CheckedStream&,
                                  std::int64_t*, double*) {
  corrupt("quorvel: the AVX-512 decoder is not built here");
}

}  // namespace quorvel::detail

#endif
