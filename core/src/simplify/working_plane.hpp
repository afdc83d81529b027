// The working plane in which the simplifiers measure distances and areas:
// values as they are, and time converted to double, shifted and rescaled so
// that time and value span comparable extents.
#pragma once

#include <cstdint>
#include <span>

namespace quorvel::detail {

// A time axis: timestamp ts sits at (double(ts) - origin) * factor. The
// conversion comes first, so near today's nanosecond epoch the axis resolves
// about 256 ns; stored streams rely on exactly this arithmetic.
struct TimeAxis {
  double origin = 0.0;
  double factor = 1.0;

  double at(std::int64_t ts) const {
    return (static_cast<double>(ts) - origin) * factor;
  }
};

// RDP's axis: shifted to start at 0 and scaled to span time_span when both
// the converted series spans a positive time and time_span is positive;
// otherwise the absolute converted timestamps (an origin of 0 and a factor of
// 1 change no value).
inline TimeAxis rdp_time_axis(std::span<const std::int64_t> timestamps,
                              double time_span) {
  if (timestamps.empty()) return {};
  const double t0 = static_cast<double>(timestamps.front());
  const double span = static_cast<double>(timestamps.back()) - t0;
  if (span > 0 && time_span > 0) return {t0, time_span / span};
  return {};
}

// VW's axis: always shifted to start at 0; scaled to span time_span (1.0 in
// its place when it is not positive) when the shifted last time is positive.
inline TimeAxis vw_time_axis(std::span<const std::int64_t> timestamps,
                             double time_span) {
  const double t0 = static_cast<double>(timestamps.front());
  const double t_last = static_cast<double>(timestamps.back()) - t0;
  const double extent = time_span > 0 ? time_span : 1.0;
  if (t_last > 0) return {t0, extent / t_last};
  return {t0, 1.0};
}

}  // namespace quorvel::detail
