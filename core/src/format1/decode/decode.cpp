// The stream decoder's entry points: the header check every path shares, the
// table of paths, and the dispatch to the path chosen for this processor.
#include <cstring>

#include "format1/decode/decode_choice.hpp"
#include "format1/decode/decode_paths.hpp"
#include "format1/stream.hpp"
#include "quorvel/quorvel.hpp"

namespace quorvel {
namespace detail {

std::uint32_t check_header(const std::uint8_t* data, std::size_t length) {
  if (length < kHeaderSize) corrupt(kTooShort);
  if (std::memcmp(data, kMagic, sizeof kMagic) != 0) corrupt(kBadMagic);
  if (data[kVersionAt] != kFormatVersion) corrupt(kUnsupportedVersion);
  const std::uint32_t n_kept = load_u32_le(data + kNKeptAt);
  if (n_kept == 0) corrupt(kNoPoints);
  // The writer never uses 64 bits or more, and 2^quant_bits would not fit.
  if (data[kQuantBitsAt] >= 64) corrupt(kCorrupt);
  return n_kept;
}

namespace {

constexpr const DecodePath* kPaths[] = {
#if QUORVEL_X86_PATHS
    &kAvx512Path,
    &kAvx2Path,
    &kBmi2Path,
#endif
    &kPortablePath,
};

}  // namespace

std::span<const DecodePath* const> decode_paths() { return kPaths; }

const DecodePath& best_decode_path() { return *decode_choice().path; }

}  // namespace detail

CheckedStream check_stream(const std::uint8_t* data, std::size_t length) {
  return detail::best_decode_path().check_stream(data, length);
}

void decode_checked_stream(const std::uint8_t* data, const CheckedStream& shape,
                           std::int64_t* timestamps, double* values) {
  detail::best_decode_path().decode_checked_stream(data, shape, timestamps, values);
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
