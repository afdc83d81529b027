// The stream decoder. Decoding is split in two passes: a check of the header
// and of the payload's framing, which finds every damage a stream can have,
// and the decoding proper, which then cannot fail and writes straight into the
// caller's arrays. Every read is bounded by the stream's length.
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "quorvel/quorvel.hpp"
#include "quorvel/stream.hpp"

namespace quorvel {
namespace {

using namespace detail;

[[noreturn]] void corrupt(const char* message) { throw std::runtime_error(message); }

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

std::uint64_t load_u64_le(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// A varint is a run of at most nine bytes with the high bit set followed by
// one with it clear. A section of `count` varints starting at pos is well
// formed when `count` bytes with a clear high bit ("terminators") occur before
// the end and no run of ten or more set high bits precedes the last of them
// (the tenth byte of a varint may not continue). Returns the position after
// the section. Whole words are examined while at least eight terminators are
// still needed, so every terminator in a word counts; the rest byte by byte.
// Compiled twice, with the processor's population count where it has one.
__attribute__((target_clones("popcnt", "default"))) std::size_t check_section(
    const std::uint8_t* data, std::size_t length, std::size_t pos,
    std::uint64_t count) {
  std::uint64_t found = 0;
  unsigned run = 0;  // continuation bytes since the last terminator
  while (count - found >= 8 && length - pos >= 8) {
    const std::uint64_t terminators = ~load_u64_le(data + pos) & kHighBits;
    if (terminators == 0) {
      run += 8;
    } else {
      // Continuation bytes before the word's first terminator extend the run;
      // those after its last one start the next.
      run += static_cast<unsigned>(std::countr_zero(terminators)) / 8;
      if (run >= 10) corrupt("quorvel: corrupt stream");
      run = static_cast<unsigned>(std::countl_zero(terminators)) / 8;
      found += static_cast<std::uint64_t>(std::popcount(terminators));
    }
    if (run >= 10) corrupt("quorvel: corrupt stream");
    pos += 8;
  }
  for (; found < count; ++pos) {
    if (pos >= length) corrupt("quorvel: corrupt stream");
    if (data[pos] & 0x80) {
      if (++run >= 10) corrupt("quorvel: corrupt stream");
    } else {
      run = 0;
      ++found;
    }
  }
  return pos;
}

// Reads the varint at p of a checked payload and advances p. Eight bytes are
// taken as one word when they lie within the stream: the first clear high bit
// marks the varint's end and its 7-bit groups are packed together with masks
// and shifts, without a branch per byte.
[[gnu::always_inline]] inline std::uint64_t next_varint(const std::uint8_t*& p,
                                                        const std::uint8_t* end) {
  if (end - p >= 8) {
    const std::uint64_t word = load_u64_le(p);
    const std::uint64_t terminators = ~word & kHighBits;
    if (terminators != 0) {
      const auto bytes = static_cast<unsigned>(std::countr_zero(terminators)) / 8 + 1;
      std::uint64_t x = word & (terminators ^ (terminators - 1)) & ~kHighBits;
      x = (x & 0x007F007F007F007Full) | ((x & 0x7F007F007F007F00ull) >> 1);
      x = (x & 0x00003FFF00003FFFull) | ((x & 0x3FFF00003FFF0000ull) >> 2);
      x = (x & 0x000000000FFFFFFFull) | ((x & 0x0FFFFFFF00000000ull) >> 4);
      p += bytes;
      return x;
    }
  }
  std::size_t pos = 0;
  std::uint64_t value = 0;
  read_varint(p, static_cast<std::size_t>(end - p), pos, value);  // checked already
  p += pos;
  return value;
}

// values[i] = values[i] / scale + value_min: the reconstruction rule applied
// to codes held exactly as doubles. Compiled twice, with wider vectors where
// the processor has them; each element is one division and one addition
// either way, so the results are the same.
__attribute__((target_clones("avx2", "default"))) void scale_codes(double* values,
                                                                   std::size_t n,
                                                                   double scale,
                                                                   double value_min) {
  for (std::size_t i = 0; i < n; ++i) values[i] = values[i] / scale + value_min;
}

// Replaces the codes parked in values[0, n) by the values they stand for.
// Narrow codes repeat: for at most 16 bits and enough points, each distinct
// value is computed once into a table. Codes beyond the table (a stream may
// hold codes wider than its quant_bits) are computed directly.
void reconstruct_values(const ValueDecoder& decode, unsigned quant_bits, double* values,
                        std::size_t n) {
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
      const auto code = static_cast<std::uint32_t>(values[i]);
      values[i] = code < table.size() ? table[code] : decode(code);
    }
    return;
  }
  scale_codes(values, n, decode.quant_scale(), decode.value_min());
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
  const std::size_t timestamps_at = check_section(data, length, kHeaderSize, n_kept);
  const std::size_t end = check_section(data, length, timestamps_at, n_kept);
  return {n_kept, timestamps_at, end};
}

void decode_checked_stream(const std::uint8_t* data, const CheckedStream& shape,
                           std::int64_t* timestamps, double* values) {
  const std::size_t n = shape.n_kept;
  const ValueDecoder decode(data[6], load_f64_le(data + 8), load_f64_le(data + 16));
  // Reads stay within the two checked sections.
  const std::uint8_t* end = data + shape.payload_end;
  const std::uint8_t* code_at = data + kHeaderSize;
  const std::uint8_t* time_at = data + shape.timestamps_offset;

  // Both sections are read in one loop: the two varint chains do not depend
  // on each other, so the processor overlaps them. Codes add modulo 2^32 and
  // are parked in the values array until all are read; timestamps add modulo
  // 2^64.
  auto code = static_cast<std::uint32_t>(next_varint(code_at, end));
  std::uint64_t t = next_varint(time_at, end);
  values[0] = code;
  timestamps[0] = static_cast<std::int64_t>(t);
  for (std::size_t i = 1; i < n; ++i) {
    code += static_cast<std::uint32_t>(zigzag_decode(next_varint(code_at, end)));
    t += next_varint(time_at, end);
    values[i] = code;  // exact: codes are below 2^32
    timestamps[i] = static_cast<std::int64_t>(t);
  }
  reconstruct_values(decode, data[6], values, n);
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
