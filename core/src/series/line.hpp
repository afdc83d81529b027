// Linear interpolation on a segment, shared by the compression pipeline's
// error measurement and by interpolate_at so both evaluate lines identically.
#pragma once

#include <cstdint>

namespace quorvel::detail {

// The value at t of the line through (ta, wa) and (tb, wb), for ta <= t and
// ta < tb. Time differences are exact integers before conversion: formed in
// unsigned 64-bit arithmetic they cannot overflow (both are non-negative),
// and wherever the signed difference exists they convert to the same double.
// Each operation is rounded on its own. At t = ta the value is wa itself: the
// fraction is 0 there, but wb - wa may overflow to infinity, and 0 times
// infinity would give NaN.
inline double line_value(std::int64_t t, std::int64_t ta, std::int64_t tb, double wa,
                         double wb) {
  if (t == ta) return wa;
  const auto dt = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(ta);
  const auto span = static_cast<std::uint64_t>(tb) - static_cast<std::uint64_t>(ta);
  const double fraction = static_cast<double>(dt) / static_cast<double>(span);
  return fraction * (wb - wa) + wa;
}

}  // namespace quorvel::detail
