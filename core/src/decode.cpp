// The stream decoder. Decoding is split in two passes: a check of the header
// and of the payload's framing, which finds every damage a stream can have,
// and the decoding proper, which then cannot fail and writes straight into the
// caller's arrays. Every read is bounded by the stream's length.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decode_paths.hpp"
#include "quorvel/quorvel.hpp"
#include "quorvel/stream.hpp"

namespace quorvel {
namespace {

using namespace detail;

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

// Checks the section of `count` varints at pos (SectionCheck says when it is
// well formed) and finds where the decoder may start independent chains.
// Blocks of 32 bytes are examined at once; compiled twice, with the
// processor's population count where it has one.
__attribute__((target_clones("popcnt", "default"))) Section check_section(
    const std::uint8_t* data, std::size_t length, std::size_t pos,
    std::uint64_t count) {
  SectionCheck check(pos, count);
  while (check.wants_block(32) && length - pos >= 32) {
    check.block(continuation_bits(data + pos), pos);
    pos += 32;
  }
  return check.finish(data, length, pos);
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
  const std::uint8_t* codes_high = data + shape.codes_splits[1];
  const std::uint8_t* times_low = data + shape.timestamps_offset;
  const std::uint8_t* times_high = data + shape.timestamps_splits[1];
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

bool decode_path_available(DecodePath path) {
  switch (path) {
    case DecodePath::portable:
      return true;
    case DecodePath::pext:
      return use_pext();
    case DecodePath::avx512:
      return avx512_path_supported();
  }
  return false;
}

CheckedStream check_stream_on(DecodePath path, const std::uint8_t* data,
                              std::size_t length) {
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
  const auto check = path == DecodePath::avx512 ? check_section_avx512 : check_section;
  const Section codes = check(data, length, kHeaderSize, n_kept);
  const Section times = check(data, length, codes.end, n_kept);
  return {n_kept, codes.end, times.end, codes.split_at, times.split_at};
}

void decode_checked_stream_on(DecodePath path, const std::uint8_t* data,
                              const CheckedStream& shape, std::int64_t* timestamps,
                              double* values) {
  switch (path) {
    case DecodePath::portable:
      return decode_sections<false>(data, shape, timestamps, values);
    case DecodePath::pext:
      return decode_sections<true>(data, shape, timestamps, values);
    case DecodePath::avx512:
      return decode_checked_stream_avx512(data, shape, timestamps, values);
  }
}

}  // namespace detail

namespace {

// The fastest path this processor has, found once.
DecodePath best_path() {
  static const DecodePath path =
      decode_path_available(DecodePath::avx512) ? DecodePath::avx512
      : decode_path_available(DecodePath::pext) ? DecodePath::pext
                                                : DecodePath::portable;
  return path;
}

}  // namespace

CheckedStream check_stream(const std::uint8_t* data, std::size_t length) {
  return check_stream_on(best_path(), data, length);
}

void decode_checked_stream(const std::uint8_t* data, const CheckedStream& shape,
                           std::int64_t* timestamps, double* values) {
  decode_checked_stream_on(best_path(), data, shape, timestamps, values);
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
