// Clamped linear interpolation at one timestamp.
#include <stdexcept>

#include "series/line.hpp"
#include "quorvel/quorvel.hpp"

namespace quorvel {

double interpolate_at(std::span<const std::int64_t> timestamps,
                      std::span<const double> values, std::int64_t t) {
  const std::size_t n = timestamps.size();
  if (n == 0) throw std::invalid_argument("quorvel: empty ts");
  if (values.size() < n) {
    throw std::invalid_argument("quorvel: values shorter than timestamps");
  }
  if (t <= timestamps[0]) return values[0];
  if (t >= timestamps[n - 1]) return values[n - 1];

  // Invariant: timestamps[lo] <= t < timestamps[hi + 1], whatever the order of
  // the timestamps, so the segment found has a positive length.
  std::size_t lo = 0;
  std::size_t hi = n - 2;
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (timestamps[mid] > t) {
      hi = mid - 1;
    } else {
      lo = mid;
    }
  }
  return detail::line_value(t, timestamps[lo], timestamps[lo + 1], values[lo],
                            values[lo + 1]);
}

}  // namespace quorvel
