// Validation of a series before compression.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "quorvel/quorvel.hpp"
#include "series/validate.hpp"

namespace quorvel {

namespace {

void validate(std::span<const std::int64_t> timestamps, std::span<const double> values,
              bool keep_missing) {
  if (timestamps.size() != values.size()) {
    throw std::invalid_argument(
        "quorvel: timestamps and values have different lengths");
  }
  const std::size_t n = timestamps.size();
  if (n == 0) throw std::invalid_argument("quorvel: empty input");
  for (std::size_t i = 1; i < n; ++i) {
    if (timestamps[i] <= timestamps[i - 1]) {
      throw std::invalid_argument(
          "quorvel: timestamps not strictly increasing at index " + std::to_string(i));
    }
  }
  // NaN fails the comparison and is refused with the infinities, unless
  // missing values are kept.
  constexpr double kLargest = std::numeric_limits<double>::max();
  for (std::size_t i = 0; i < n; ++i) {
    if (!(std::fabs(values[i]) <= kLargest) && !(keep_missing && std::isnan(values[i]))) {
      throw std::invalid_argument("quorvel: non-finite value at index " +
                                  std::to_string(i));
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
