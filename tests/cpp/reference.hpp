// Texts and byte layouts that the C++ tests and the fuzzers compare the core
// against, written independently of it: the decoder's messages, the 32-byte
// stream header and the reference stream of the format. The Python tests keep
// theirs in tests/python/reference.py.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace quorvel::testing {

using Bytes = std::vector<std::uint8_t>;

// The decoder's messages.
inline constexpr std::string_view kTooShort = "quorvel: corrupt stream (too short)";
inline constexpr std::string_view kBadMagic = "quorvel: corrupt stream (bad magic)";
inline constexpr std::string_view kVersion =
    "quorvel: corrupt stream (unsupported version)";
inline constexpr std::string_view kNoPoints = "quorvel: corrupt stream (n_kept=0)";
inline constexpr std::string_view kCorrupt = "quorvel: corrupt stream";
inline constexpr std::array<std::string_view, 5> kDecoderMessages = {
    kTooShort, kBadMagic, kVersion, kNoPoints, kCorrupt};

// Where each field of the 32-byte header begins; all are little-endian.
inline constexpr std::size_t kHeaderBytes = 32;
inline constexpr std::size_t kVersionAt = 4;
inline constexpr std::size_t kMethodAt = 5;
inline constexpr std::size_t kQuantBitsAt = 6;
inline constexpr std::size_t kReservedAt = 7;
inline constexpr std::size_t kValueMinAt = 8;
inline constexpr std::size_t kValueRangeAt = 16;
inline constexpr std::size_t kNKeptAt = 24;
inline constexpr std::size_t kNInputAt = 28;

// The header's fields.
struct Header {
  std::array<std::uint8_t, 4> magic{};
  std::uint8_t version = 0;
  std::uint8_t method = 0;
  std::uint8_t quant_bits = 0;
  std::uint8_t reserved = 0;
  double value_min = 0.0;
  double value_range = 0.0;
  std::uint32_t n_kept = 0;
  std::uint32_t n_input = 0;
};

inline std::uint64_t little_endian(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= std::uint64_t{in[i]} << (8 * i);
  return v;
}

// The fields of the kHeaderBytes bytes at in.
inline Header parse_header(const std::uint8_t* in) {
  Header h;
  std::memcpy(h.magic.data(), in, 4);
  h.version = in[kVersionAt];
  h.method = in[kMethodAt];
  h.quant_bits = in[kQuantBitsAt];
  h.reserved = in[kReservedAt];
  h.value_min = std::bit_cast<double>(little_endian(in + kValueMinAt, 8));
  h.value_range = std::bit_cast<double>(little_endian(in + kValueRangeAt, 8));
  h.n_kept = static_cast<std::uint32_t>(little_endian(in + kNKeptAt, 4));
  h.n_input = static_cast<std::uint32_t>(little_endian(in + kNInputAt, 4));
  return h;
}

// The header of format version 1 with these fields.
inline Bytes stream_header(std::uint8_t method, std::uint8_t quant_bits,
                           double value_min, double value_range, std::uint32_t n_kept,
                           std::uint32_t n_input) {
  Bytes out(kHeaderBytes, 0);
  const std::uint8_t magic[4] = {'Q', 'R', 'V', 'L'};
  std::memcpy(out.data(), magic, 4);
  out[kVersionAt] = 1;
  out[kMethodAt] = method;
  out[kQuantBitsAt] = quant_bits;
  auto put = [&out](std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(kValueMinAt, std::bit_cast<std::uint64_t>(value_min), 8);
  put(kValueRangeAt, std::bit_cast<std::uint64_t>(value_range), 8);
  put(kNKeptAt, n_kept, 4);
  put(kNInputAt, n_input, 4);
  return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Timestamps 0, 1000, 2000 with values 0.0, 1.0, 0.0 under RDP at 0.5: the
// reference stream of the format, byte by byte.
inline const Bytes& reference_stream() {
  static const Bytes bytes = {
      0x51, 0x52, 0x56, 0x4C, 0x01, 0x00, 0x02, 0x00,  // magic, version, method, bits
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // value_min 0.0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F,  // value_range 1.0
      0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,  // n_kept 3, n_input 3
      0x00, 0x06, 0x05,                                // codes 0, +3, -3
      0x00, 0xE8, 0x07, 0xE8, 0x07,                    // timestamps 0, +1000, +1000
  };
  return bytes;
}

}  // namespace quorvel::testing
