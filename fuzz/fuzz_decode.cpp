// Decoder fuzz target: decode_stream on arbitrary bytes. Every input either
// decodes into exactly the number of points its header claims, or fails with
// std::runtime_error carrying one of the decoder's five messages. Anything
// else (another exception, another message, a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "fuzz_check.hpp"
#include "quorvel/quorvel.hpp"
#include "quorvel/stream.hpp"

namespace {

constexpr std::string_view kDecoderMessages[] = {
    "quorvel: corrupt stream (too short)",
    "quorvel: corrupt stream (bad magic)",
    "quorvel: corrupt stream (unsupported version)",
    "quorvel: corrupt stream (n_kept=0)",
    "quorvel: corrupt stream",
};

bool is_decoder_message(std::string_view message) {
  for (std::string_view known : kDecoderMessages) {
    if (message == known) return true;
  }
  return false;
}

std::uint64_t bits_of(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  Series series;
  try {
    series = decode_stream(data, size);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(is_decoder_message(e.what()));
    return 0;
  } catch (...) {
    fuzz_fail("decode_stream threw something other than std::runtime_error");
  }

  // Decoding succeeded, so the header is complete and well formed.
  FUZZ_CHECK(size >= detail::kHeaderSize);
  const std::uint32_t n_kept = detail::load_u32_le(data + 24);
  FUZZ_CHECK(n_kept >= 1);
  FUZZ_CHECK(series.timestamps.size() == n_kept);
  FUZZ_CHECK(series.values.size() == n_kept);
  // Each point took at least one byte in each section.
  FUZZ_CHECK(2 * static_cast<std::size_t>(n_kept) <= size - detail::kHeaderSize);

  // A zero bit width or a range that is not positive stands for value_min at
  // every point, codes notwithstanding.
  const unsigned quant_bits = data[6];
  const double value_min = detail::load_f64_le(data + 8);
  const double value_range = detail::load_f64_le(data + 16);
  if (quant_bits == 0 || value_range <= 0) {
    for (double v : series.values) FUZZ_CHECK(bits_of(v) == bits_of(value_min));
  }

  // Bytes after the payload are ignored: the same stream with one more byte
  // decodes to the same points.
  std::vector<std::uint8_t> longer(data, data + size);
  longer.push_back(0x80);
  const Series again = decode_stream(longer.data(), longer.size());
  FUZZ_CHECK(again.timestamps == series.timestamps);
  FUZZ_CHECK(again.values.size() == series.values.size());
  for (std::size_t i = 0; i < series.values.size(); ++i) {
    FUZZ_CHECK(bits_of(again.values[i]) == bits_of(series.values[i]));
  }
  return 0;
}
