// The stream decoder. Decoding is split in two passes: a check of the header
// and of the payload's framing, which finds every damage a stream can have,
// and the decoding proper, which then cannot fail and writes straight into the
// caller's arrays. Every read is bounded by the stream's length.
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quorvel/quorvel.hpp"
#include "quorvel/stream.hpp"

namespace quorvel {
namespace {

using namespace detail;

[[noreturn]] void corrupt(const char* message) { throw std::runtime_error(message); }

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Bit k set when byte p[k] has its high bit set, for the 32 bytes at p.
std::uint32_t continuation_bits(const std::uint8_t* p) {
#if defined(__SSE2__)
  const auto* v = reinterpret_cast<const __m128i*>(p);
  const auto low = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_loadu_si128(v)));
  const auto high =
      static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_loadu_si128(v + 1)));
  return std::uint32_t{low} | std::uint32_t{high} << 16;
#else
  std::uint32_t bits = 0;
  for (int k = 0; k < 32; ++k) bits |= std::uint32_t{p[k] >> 7} << k;
  return bits;
#endif
}

// True when ten consecutive bits of c are set.
bool has_ten_in_a_row(std::uint32_t c) {
  const std::uint32_t two = c & (c >> 1);
  const std::uint32_t four = two & (two >> 2);
  const std::uint32_t eight = four & (four >> 4);
  return (eight & (two >> 8)) != 0;
}

// A varint is a run of at most nine bytes with the high bit set followed by
// one with it clear. A section of `count` varints starting at pos is well
// formed when `count` bytes with a clear high bit ("terminators") occur before
// the end and no run of ten or more set high bits precedes the last of them
// (the tenth byte of a varint may not continue). Returns the position after
// the section. Blocks of 32 bytes are examined at once while more terminators
// are needed than a block holds, so every byte of the block belongs to the
// section; the rest byte by byte. Compiled twice, with the processor's
// population count where it has one.
//
// Also finds where varint number `split` (counting from 0) begins, so that
// the decoder can start a second, independent chain there.
struct Section {
  std::size_t end;
  std::size_t split_at;
};

__attribute__((target_clones("popcnt", "default"))) Section check_section(
    const std::uint8_t* data, std::size_t length, std::size_t pos, std::uint64_t count,
    std::uint64_t split) {
  std::uint64_t found = 0;
  unsigned run = 0;            // continuation bytes since the last terminator
  std::size_t split_at = pos;  // right when split is 0
  while (count - found > 32 && length - pos >= 32) {
    const std::uint32_t continuation = continuation_bits(data + pos);
    const std::uint32_t terminators = ~continuation;
    if (terminators == 0) {
      run += 32;
    } else {
      // Continuation bytes before the block's first terminator extend the
      // run; those after its last one start the next.
      run += static_cast<unsigned>(std::countr_zero(terminators));
      if (run >= 10 || has_ten_in_a_row(continuation))
        corrupt("quorvel: corrupt stream");
      run = static_cast<unsigned>(std::countl_zero(terminators));
      const auto in_block = static_cast<std::uint64_t>(std::popcount(terminators));
      if (found < split && split <= found + in_block) {
        std::uint32_t rest = terminators;  // drop the terminators before split's
        for (std::uint64_t k = found + 1; k < split; ++k) rest &= rest - 1;
        split_at = pos + static_cast<std::size_t>(std::countr_zero(rest)) + 1;
      }
      found += in_block;
    }
    if (run >= 10) corrupt("quorvel: corrupt stream");
    pos += 32;
  }
  for (; found < count; ++pos) {
    if (pos >= length) corrupt("quorvel: corrupt stream");
    if (data[pos] & 0x80) {
      if (++run >= 10) corrupt("quorvel: corrupt stream");
    } else {
      run = 0;
      if (++found == split) split_at = pos + 1;
    }
  }
  return {pos, split_at};
}

// The 7-bit groups of the varint bytes selected by `groups` (a mask of the
// low seven bits of each of its bytes), packed together: with the parallel
// bit extract of BMI2 in one instruction, otherwise with masks and shifts.
// The instruction is written as assembly so that this code compiles for any
// x86-64 processor; it runs only where the processor was found to have it.
template <bool kPext>
[[gnu::always_inline]] inline std::uint64_t pack_groups(std::uint64_t word,
                                                        std::uint64_t groups) {
#if defined(__x86_64__)
  if constexpr (kPext) {
    std::uint64_t packed;
    asm("pextq %2, %1, %0" : "=r"(packed) : "r"(word), "r"(groups));
    return packed;
  }
#endif
  std::uint64_t x = word & groups;
  x = (x & 0x007F007F007F007Full) | ((x & 0x7F007F007F007F00ull) >> 1);
  x = (x & 0x00003FFF00003FFFull) | ((x & 0x3FFF00003FFF0000ull) >> 2);
  x = (x & 0x000000000FFFFFFFull) | ((x & 0x0FFFFFFF00000000ull) >> 4);
  return x;
}

// Whether pack_groups<true> may run here. Early AMD Zen processors have the
// instruction but execute it slowly, so they take the portable path.
bool use_pext() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && !__builtin_cpu_is("znver1") &&
         !__builtin_cpu_is("znver2");
#else
  return false;
#endif
}

// Reads the varint at p of a checked payload and advances p. Eight bytes are
// taken as one word when they lie within the stream: the first clear high bit
// marks the varint's end, without a branch per byte.
template <bool kPext>
[[gnu::always_inline]] inline std::uint64_t next_varint(const std::uint8_t*& p,
                                                        const std::uint8_t* end) {
  if (end - p >= 8) {
    const std::uint64_t word = load_u64_le(p);
    const std::uint64_t terminators = ~word & kHighBits;
    if (terminators != 0) {
      p += static_cast<unsigned>(std::countr_zero(terminators)) / 8 + 1;
      return pack_groups<kPext>(word, (terminators ^ (terminators - 1)) & ~kHighBits);
    }
  }
  std::size_t pos = 0;
  std::uint64_t value = 0;
  read_varint(p, static_cast<std::size_t>(end - p), pos, value);  // checked already
  p += pos;
  return value;
}

// values[i] = codes[i] / scale + value_min: the reconstruction rule. A code
// converts to double exactly either way: below 2^32 it is the int32 of code -
// 2^31 plus 2^31, a form that converts a vector of codes at once. Compiled
// twice, with wider vectors where the processor has them; each element is one
// division and one addition either way, so the results are the same.
__attribute__((target_clones("avx2", "default"))) void scale_codes(
    const std::uint32_t* codes, double* values, std::size_t n, double scale,
    double value_min) {
  for (std::size_t i = 0; i < n; ++i) {
    const double code =
        static_cast<double>(static_cast<std::int32_t>(codes[i] ^ 0x80000000u)) +
        2147483648.0;
    values[i] = code / scale + value_min;
  }
}

// Writes the values that codes[0, n) stand for. Narrow codes repeat: for at
// most 16 bits and enough points, each distinct value is computed once into a
// table. Codes beyond the table (a stream may hold codes wider than its
// quant_bits) are computed directly.
void reconstruct_values(const ValueDecoder& decode, unsigned quant_bits,
                        const std::uint32_t* codes, double* values, std::size_t n) {
  if (decode.constant()) {
    std::fill(values, values + n, decode.value_min());
    return;
  }
  if (quant_bits <= 16 && n / 4 >= (std::size_t{1} << quant_bits)) {
    std::vector<double> table(std::size_t{1} << quant_bits);
    for (std::size_t c = 0; c < table.size(); ++c) {
      table[c] = decode(static_cast<std::uint32_t>(c));
    }
    for (std::size_t i = 0; i < n; ++i) {
      values[i] = codes[i] < table.size() ? table[codes[i]] : decode(codes[i]);
    }
    return;
  }
  scale_codes(codes, values, n, decode.quant_scale(), decode.value_min());
}

}  // namespace

CheckedStream check_stream(const std::uint8_t* data, std::size_t length) {
  if (length < kHeaderSize) corrupt("quorvel: corrupt stream (too short)");
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    corrupt("quorvel: corrupt stream (bad magic)");
  }
  if (data[4] != kFormatVersion)
    corrupt("quorvel: corrupt stream (unsupported version)");
  const std::uint32_t n_kept = load_u32_le(data + 24);
  if (n_kept == 0) corrupt("quorvel: corrupt stream (n_kept=0)");
  // The writer never uses 64 bits or more, and 2^quant_bits would not fit.
  if (data[6] >= 64) corrupt("quorvel: corrupt stream");
  const std::size_t half = n_kept / 2;
  const Section codes = check_section(data, length, kHeaderSize, n_kept, half);
  const Section times = check_section(data, length, codes.end, n_kept, half);
  return {n_kept, codes.end, times.end, codes.split_at, times.split_at};
}

namespace {

template <bool kPext>
void decode_sections(const std::uint8_t* data, const CheckedStream& shape,
                     std::int64_t* timestamps, double* values) {
  const std::size_t n = shape.n_kept;
  const ValueDecoder decode(data[6], load_f64_le(data + 8), load_f64_le(data + 16));
  // Reads stay within the two checked sections.
  const std::uint8_t* end = data + shape.payload_end;

  // Four independent varint chains run in one loop, so the processor overlaps
  // them: the first and the second half of the value section and of the
  // timestamp section. The second halves sum their differences from 0 and are
  // moved onto the last value of the first half afterwards. Codes add modulo
  // 2^32 and timestamps modulo 2^64.
  const std::size_t half = n / 2;
  const std::uint8_t* codes_low = data + kHeaderSize;
  const std::uint8_t* codes_high = data + shape.codes_split;
  const std::uint8_t* times_low = data + shape.timestamps_offset;
  const std::uint8_t* times_high = data + shape.timestamps_split;
  std::vector<std::uint32_t> codes(n);
  std::uint32_t code = 0;
  std::uint32_t code_step = 0;
  std::uint64_t t = 0;
  std::uint64_t t_step = 0;
  for (std::size_t i = 0; i < half; ++i) {
    const std::uint64_t code_low = next_varint<kPext>(codes_low, end);
    code = i == 0 ? static_cast<std::uint32_t>(code_low)
                  : code + static_cast<std::uint32_t>(zigzag_decode(code_low));
    code_step +=
        static_cast<std::uint32_t>(zigzag_decode(next_varint<kPext>(codes_high, end)));
    t += next_varint<kPext>(times_low, end);
    t_step += next_varint<kPext>(times_high, end);
    codes[i] = code;
    codes[half + i] = code_step;
    timestamps[i] = static_cast<std::int64_t>(t);
    timestamps[half + i] = static_cast<std::int64_t>(t_step);
  }
  if (n % 2 == 1) {  // the last point; for n == 1 the first and only one
    const std::uint64_t code_last = next_varint<kPext>(codes_high, end);
    code_step = n == 1
                    ? static_cast<std::uint32_t>(code_last)
                    : code_step + static_cast<std::uint32_t>(zigzag_decode(code_last));
    t_step += next_varint<kPext>(times_high, end);
    codes[n - 1] = code_step;
    timestamps[n - 1] = static_cast<std::int64_t>(t_step);
  }
  for (std::size_t i = half; i < n; ++i) {
    codes[i] += code;
    timestamps[i] =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(timestamps[i]) + t);
  }
  reconstruct_values(decode, data[6], codes.data(), values, n);
}

}  // namespace

namespace detail {

void decode_checked_stream_portable(const std::uint8_t* data,
                                    const CheckedStream& shape,
                                    std::int64_t* timestamps, double* values) {
  decode_sections<false>(data, shape, timestamps, values);
}

}  // namespace detail

void decode_checked_stream(const std::uint8_t* data, const CheckedStream& shape,
                           std::int64_t* timestamps, double* values) {
  if (use_pext()) {
    decode_sections<true>(data, shape, timestamps, values);
  } else {
    decode_sections<false>(data, shape, timestamps, values);
  }
}

Series decode_stream(const std::uint8_t* data, std::size_t length) {
  const CheckedStream shape = check_stream(data, length);
  Series series;
  series.timestamps.resize(shape.n_kept);
  series.values.resize(shape.n_kept);
  decode_checked_stream(data, shape, series.timestamps.data(), series.values.data());
  return series;
}

}  // namespace quorvel
