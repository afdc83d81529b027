// Header writing and reading, and the reconstruction rule of the compressed
// stream.
#include "format1/stream.hpp"

#include <cstring>

namespace quorvel::detail {

void write_header(std::uint8_t* out, const StreamHeader& header) {
  std::memcpy(out, kMagic, sizeof kMagic);
  out[kVersionAt] = kFormatVersion;
  out[kMethodAt] = header.method;
  out[kQuantBitsAt] = header.quant_bits;
  out[kReservedAt] = 0;
  store_f64_le(out + kValueMinAt, header.value_min);
  store_f64_le(out + kValueRangeAt, header.value_range);
  store_u32_le(out + kNKeptAt, header.n_kept);
  store_u32_le(out + kNInputAt, header.n_input);
}

StreamHeader read_header(const std::uint8_t* in) {
  StreamHeader header;
  header.method = in[kMethodAt];
  header.quant_bits = in[kQuantBitsAt];
  header.value_min = load_f64_le(in + kValueMinAt);
  header.value_range = load_f64_le(in + kValueRangeAt);
  header.n_kept = load_u32_le(in + kNKeptAt);
  header.n_input = load_u32_le(in + kNInputAt);
  return header;
}

// A range that is not above zero (written as 0.0 for equal kept values) or a
// zero bit width means every point has the value value_min. A NaN range is
// not "<= 0" and so takes the scaled branch, giving NaN values.
ValueDecoder::ValueDecoder(unsigned quant_bits, double value_min, double value_range)
    : value_min_(value_min), constant_(quant_bits == 0 || value_range <= 0) {
  if (!constant_)
    quant_scale_ = static_cast<double>(max_code(quant_bits)) / value_range;
}

}  // namespace quorvel::detail
