// The least and greatest of a series' values, NaN skipped: the same results
// as comparing one value after another (lowest = v < lowest ? v : lowest),
// two lanes at a time where SSE2 serves.
#pragma once

#include <cstddef>
#include <limits>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::detail {

// lowest and highest become the least and greatest values that are not NaN
// (+inf and -inf when there are none).
inline void extremes(std::span<const double> values, double& lowest, double& highest) {
  auto scalar = [&](std::size_t from) {
    for (std::size_t i = from; i < values.size(); ++i) {
      const double v = values[i];
      lowest = v < lowest ? v : lowest;
      highest = v > highest ? v : highest;
    }
  };
  lowest = std::numeric_limits<double>::infinity();
  highest = -lowest;
#if defined(__SSE2__)
  const std::size_t pairs = values.size() / 2;
  // minpd and maxpd give their second operand unless the first is below
  // (above) it, so a NaN value leaves the running extreme as it is.
  __m128d low = _mm_set1_pd(lowest), high = _mm_set1_pd(highest);
  for (std::size_t j = 0; j < pairs; ++j) {
    const __m128d v = _mm_loadu_pd(values.data() + 2 * j);
    low = _mm_min_pd(v, low);
    high = _mm_max_pd(v, high);
  }
  double lows[2], highs[2];
  _mm_storeu_pd(lows, low);
  _mm_storeu_pd(highs, high);
  lowest = lows[1] < lows[0] ? lows[1] : lows[0];
  highest = highs[1] > highs[0] ? highs[1] : highs[0];
  scalar(2 * pairs);
  // Of equal extremes, one value after another keeps the first: that
  // matters only for a zero, whose sign is then the first zero's.
  for (double* extreme : {&lowest, &highest}) {
    if (*extreme != 0) continue;
    for (double v : values) {
      if (v == 0) {
        *extreme = v;
        break;
      }
    }
  }
#else
  scalar(0);
#endif
}

}  // namespace quorvel::detail
