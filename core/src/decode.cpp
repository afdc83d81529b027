// The stream decoder. Every read is checked against the stream's length, so
// any byte string either decodes or fails with one of the messages below.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "quorvel/quorvel.hpp"
#include "quorvel/stream.hpp"

namespace quorvel {
namespace {

[[noreturn]] void corrupt(const char* message) { throw std::runtime_error(message); }

}  // namespace

Series decode_stream(const std::uint8_t* data, std::size_t length) {
  using namespace detail;
  if (length < kHeaderSize) corrupt("quorvel: corrupt stream (too short)");
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) {
    corrupt("quorvel: corrupt stream (bad magic)");
  }
  if (data[4] != kFormatVersion)
    corrupt("quorvel: corrupt stream (unsupported version)");
  const unsigned quant_bits = data[6];
  const double value_min = load_f64_le(data + 8);
  const double value_range = load_f64_le(data + 16);
  const std::uint32_t n_kept = load_u32_le(data + 24);
  if (n_kept == 0) corrupt("quorvel: corrupt stream (n_kept=0)");
  // The writer never uses 64 bits or more, and 2^quant_bits would not fit.
  if (quant_bits >= 64) corrupt("quorvel: corrupt stream");

  // Every point takes at least two payload bytes, so a stream can never hold
  // more than (length - 32) / 2 points: reserve no more than that, whatever
  // the header claims.
  const std::size_t claimed = n_kept;
  const std::size_t capacity = std::min(claimed, (length - kHeaderSize) / 2);

  Series series;
  series.values.reserve(capacity);
  std::size_t pos = kHeaderSize;
  std::uint64_t raw;
  auto next = [&]() {
    if (!read_varint(data, length, pos, raw)) corrupt("quorvel: corrupt stream");
    return raw;
  };

  const ValueDecoder decode(quant_bits, value_min, value_range);
  auto code = static_cast<std::uint32_t>(next());
  series.values.push_back(decode(code));
  for (std::size_t i = 1; i < claimed; ++i) {
    // Codes add modulo 2^32.
    code += static_cast<std::uint32_t>(zigzag_decode(next()));
    series.values.push_back(decode(code));
  }

  series.timestamps.reserve(claimed);
  std::uint64_t t = next();
  series.timestamps.push_back(static_cast<std::int64_t>(t));
  for (std::size_t i = 1; i < claimed; ++i) {
    t += next();  // modulo 2^64
    series.timestamps.push_back(static_cast<std::int64_t>(t));
  }
  return series;
}

}  // namespace quorvel
