// Building blocks of the compressed stream, shared by the writer
// (compress.cpp) and the reader (decode.cpp), and reached by the C++ tests and
// the fuzzers through the core's private target. The byte layout is described
// in the README's section on the stream format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quorvel/quorvel.hpp"

namespace quorvel::detail {

inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::uint8_t kMagic[4] = {'Q', 'R', 'V', 'L'};
inline constexpr std::uint8_t kFormatVersion = 1;
inline constexpr std::size_t kMaxVarintBytes = 10;

// Where each field of the header begins; the magic takes the first four bytes.
inline constexpr std::size_t kVersionAt = 4;
inline constexpr std::size_t kMethodAt = 5;
inline constexpr std::size_t kQuantBitsAt = 6;
inline constexpr std::size_t kReservedAt = 7;
inline constexpr std::size_t kValueMinAt = 8;
inline constexpr std::size_t kValueRangeAt = 16;
inline constexpr std::size_t kNKeptAt = 24;
inline constexpr std::size_t kNInputAt = 28;

// Zigzag maps signed differences onto unsigned integers, small magnitudes to
// small numbers: 0, -1, 1, -2, 2 -> 0, 1, 2, 3, 4. Done in unsigned arithmetic
// so no shift or negation can overflow.
inline std::uint64_t zigzag_encode(std::int64_t d) {
  const auto u = static_cast<std::uint64_t>(d);
  const std::uint64_t sign = 0 - (u >> 63);  // all ones for negative d
  return (u << 1) ^ sign;
}

inline std::int64_t zigzag_decode(std::uint64_t z) {
  return static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1)));
}

// Number of bytes of the minimal LEB128 encoding of v (1 to 10).
inline std::size_t varint_size(std::uint64_t v) {
  std::size_t size = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++size;
  }
  return size;
}

// Writes the minimal LEB128 encoding of v at out and returns the position
// after it. The caller provides room for varint_size(v) bytes.
inline std::uint8_t* write_varint(std::uint8_t* out, std::uint64_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *out++ = static_cast<std::uint8_t>(v);
  return out;
}

inline void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t buffer[kMaxVarintBytes];
  out.insert(out.end(), buffer, write_varint(buffer, v));
}

// Reads one LEB128 varint at data[pos], never at or past `end`. Returns false
// when the data ends first or when a tenth byte has its continuation bit set.
// Non-minimal encodings are accepted. Advances pos past the varint on success.
inline bool read_varint(const std::uint8_t* data, std::size_t end, std::size_t& pos,
                        std::uint64_t& value) {
  std::uint64_t result = 0;
  for (unsigned k = 0; k < kMaxVarintBytes; ++k) {
    if (pos >= end) return false;
    const std::uint8_t byte = data[pos++];
    if (k == kMaxVarintBytes - 1) {
      if (byte & 0x80) return false;
      value = result | (std::uint64_t{byte} << 63);
      return true;
    }
    result |= std::uint64_t{byte & 0x7Fu} << (7 * k);
    if (!(byte & 0x80)) {
      value = result;
      return true;
    }
  }
  return false;  // not reached: the tenth byte always returns
}

inline void store_u32_le(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void store_f64_le(std::uint8_t* out, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

inline std::uint32_t load_u32_le(const std::uint8_t* in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[i]} << (8 * i);
  return v;
}

inline std::uint64_t load_u64_le(const std::uint8_t* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{in[i]} << (8 * i);
  return v;
}

inline double load_f64_le(const std::uint8_t* in) {
  const std::uint64_t bits = load_u64_le(in);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// The fields of the header that the writer sets and the reader uses.
struct StreamHeader {
  std::uint8_t method = 0;
  std::uint8_t quant_bits = 0;
  double value_min = 0.0;
  double value_range = 0.0;
  std::uint32_t n_kept = 0;
  std::uint32_t n_input = 0;
};

// Writes the 32-byte header at out.
void write_header(std::uint8_t* out, const StreamHeader& header);
// The fields of the kHeaderSize bytes at in; magic and version are not
// checked.
StreamHeader read_header(const std::uint8_t* in);

// The reconstruction rule: the value that a code stands for under a header's
// quant_bits, value_min and value_range. Writer and reader both evaluate codes
// through this one type, so the error the writer measures is the error the
// reader sees. quant_bits must be below 64.
class ValueDecoder {
 public:
  ValueDecoder(unsigned quant_bits, double value_min, double value_range);

  // 2^quant_bits - 1 over value_range; meaningful only when !constant().
  double quant_scale() const { return quant_scale_; }
  double value_min() const { return value_min_; }
  // True when every code stands for value_min.
  bool constant() const { return constant_; }

  double operator()(std::uint32_t code) const {
    if (constant_) return value_min_;
    return static_cast<double>(code) / quant_scale_ + value_min_;
  }

 private:
  double value_min_;
  double quant_scale_ = 0.0;
  bool constant_;
};

// The largest code of a quant_bits-wide field, 2^quant_bits - 1, for
// quant_bits below 64.
inline std::uint64_t max_code(unsigned quant_bits) {
  return (std::uint64_t{1} << quant_bits) - 1;
}

}  // namespace quorvel::detail
