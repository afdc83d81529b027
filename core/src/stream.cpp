// Header writing and the reconstruction rule of the compressed stream.
#include "quorvel/stream.hpp"

#include <cstring>

namespace quorvel::detail {

void write_header(std::uint8_t* out, const StreamHeader& header) {
  std::memcpy(out, kMagic, sizeof kMagic);
  out[4] = kFormatVersion;
  out[5] = header.method;
  out[6] = header.quant_bits;
  out[7] = 0;  // reserved
  store_f64_le(out + 8, header.value_min);
  store_f64_le(out + 16, header.value_range);
  store_u32_le(out + 24, header.n_kept);
  store_u32_le(out + 28, header.n_input);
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
