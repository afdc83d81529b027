// The kernel of the scalar paths (portable and bmi2): one varint at a time,
// eight bytes read as one word, its 7-bit groups packed with the parallel bit
// extract of BMI2 (kPext) or with masks and shifts. Included by those paths'
// source files after decode_driver.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "format1/decode/decode_driver.hpp"

namespace quorvel::detail {
namespace {

template <bool kPext>
struct ScalarKernel {
  static constexpr unsigned kCodeGroup = 1;
  static constexpr unsigned kTimeGroup = 1;
  static constexpr std::size_t kReach = 16;
  using CodeSum = std::uint32_t;
  using TimeSum = std::uint64_t;

  QUORVEL_PATH_TARGET std::uint64_t continuation_bits(const std::uint8_t* p) const {
#if defined(__SSE2__)
    std::uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      bits |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(v))}
              << (16 * k);
    }
    return bits;
#else
    std::uint64_t bits = 0;
    for (int k = 0; k < 64; ++k) bits |= std::uint64_t{p[k] >> 7} << k;
    return bits;
#endif
  }

  QUORVEL_PATH_TARGET QuietScan scan_quiet(const std::uint8_t* p, std::size_t bytes,
                                           std::uint64_t budget, unsigned run) const {
    QuietScan scan;
    scan.run = run;
    return scan_quiet_blocks(*this, p, bytes, budget, scan);
  }

  CodeSum code_sum(std::uint32_t start) const { return start; }
  TimeSum time_sum() const { return 0; }

  QUORVEL_PATH_TARGET void code_steps(const std::uint8_t*& p, const std::uint8_t* end,
                                      unsigned need, CodeSum& sum,
                                      std::uint32_t* out) const {
    for (unsigned j = 0; j < need; ++j) {
      sum += static_cast<std::uint32_t>(zigzag_decode(next_varint<kPext>(p, end)));
      out[j] = sum;
    }
  }

  QUORVEL_PATH_TARGET void time_steps(const std::uint8_t*& p, const std::uint8_t* end,
                                      unsigned need, TimeSum& sum,
                                      std::uint64_t* out) const {
    for (unsigned j = 0; j < need; ++j) {
      sum += next_varint<kPext>(p, end);
      out[j] = sum;
    }
  }

  // With kReach bytes at p, a varint of up to ten bytes needs no test of the
  // end.
  QUORVEL_PATH_TARGET void code_group(const std::uint8_t*& p, const std::uint8_t*,
                                      CodeSum& sum, std::uint32_t* out) const {
    code_steps(p, p + kReach, kCodeGroup, sum, out);
  }
  QUORVEL_PATH_TARGET void time_group(const std::uint8_t*& p, const std::uint8_t*,
                                      TimeSum& sum, std::uint64_t* out) const {
    time_steps(p, p + kReach, kTimeGroup, sum, out);
  }
};

}  // namespace
}  // namespace quorvel::detail
