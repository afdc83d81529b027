// Validation of a series before compression.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quorvel/quorvel.hpp"
#include "series/validate.hpp"

namespace quorvel {

namespace {

// True when no value is refused: none infinite, and none NaN unless
// missing values are kept. Two values at a time where SSE2 serves.
bool all_fine(std::span<const double> values, bool keep_missing) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::size_t i = 0;
  bool fine = true;
#if defined(__SSE2__)
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d largest = _mm_set1_pd(kLargest);
  const __m128d inf = _mm_set1_pd(kInf);
  // All ones in a lane while its values pass.
  __m128d pass = _mm_castsi128_pd(_mm_set1_epi64x(-1));
  for (; i + 2 <= values.size(); i += 2) {
    const __m128d a = _mm_and_pd(_mm_loadu_pd(values.data() + i), magnitude);
    pass = _mm_and_pd(pass,
                      keep_missing ? _mm_cmpneq_pd(a, inf) : _mm_cmple_pd(a, largest));
  }
  fine = _mm_movemask_pd(pass) == 3;
#endif
  for (; i < values.size(); ++i)
    fine &=
        keep_missing ? std::fabs(values[i]) != kInf : std::fabs(values[i]) <= kLargest;
  return fine;
}

void validate(std::span<const std::int64_t> timestamps, std::span<const double> values,
              bool keep_missing) {
  if (timestamps.size() != values.size()) {
    throw std::invalid_argument(
        "quorvel: timestamps and values have different lengths");
  }
  const std::size_t n = timestamps.size();
  if (n == 0) throw std::invalid_argument("quorvel: empty input");
  // Each check runs over runs of points without a branch per point; only a
  // run that fails is searched for the first fault.
  constexpr std::size_t kRun = 1024;
  for (std::size_t from = 1; from < n; from += kRun) {
    const std::size_t to = std::min(n, from + kRun);
    bool increasing = true;
    for (std::size_t i = from; i < to; ++i)
      increasing &= timestamps[i] > timestamps[i - 1];
    if (increasing) continue;
    for (std::size_t i = from; i < to; ++i) {
      if (timestamps[i] <= timestamps[i - 1]) {
        throw std::invalid_argument(
            "quorvel: timestamps not strictly increasing at index " +
            std::to_string(i));
      }
    }
  }
  // NaN fails the comparison and is refused with the infinities, unless
  // missing values are kept.
  constexpr double kLargest = std::numeric_limits<double>::max();
  auto refused = [&](double v) {
    return !(std::fabs(v) <= kLargest) && !(keep_missing && std::isnan(v));
  };
  for (std::size_t from = 0; from < n; from += kRun) {
    const std::size_t to = std::min(n, from + kRun);
    if (all_fine(values.subspan(from, to - from), keep_missing)) continue;
    for (std::size_t i = from; i < to; ++i) {
      if (refused(values[i])) {
        throw std::invalid_argument("quorvel: non-finite value at index " +
                                    std::to_string(i));
      }
    }
  }
}

}  // namespace

void validate_series(std::span<const std::int64_t> timestamps,
                     std::span<const double> values) {
  validate(timestamps, values, false);
}

namespace detail {

void validate_series_keeping_missing(std::span<const std::int64_t> timestamps,
                                     std::span<const double> values) {
  validate(timestamps, values, true);
}

}  // namespace detail
}  // namespace quorvel
