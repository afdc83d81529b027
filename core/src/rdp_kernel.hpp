// The two building blocks of RDP, shared by simplify_rdp and the RDP-N search
// so that both see exactly the same working plane and the same distances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::detail {

// Timestamps converted to double and, when the series spans a positive time
// and time_span > 0, shifted to start at 0 and rescaled to the extent
// time_span. Otherwise the absolute converted timestamps, unshifted.
std::vector<double> rdp_working_times(std::span<const std::int64_t> timestamps,
                                      double time_span);

struct FarthestPoint {
  double distance;    // 0.0 when no interior point is farther than that
  std::size_t index;  // first + 1 unless a point was strictly farther
};

// The interior point of (first, last), first + 1 < last, farthest from the
// chord segment between points first and last. Ties go to the lowest index
// and a NaN distance never wins.
FarthestPoint farthest_from_chord(const double* t, const double* v, std::size_t first,
                                  std::size_t last);

}  // namespace quorvel::detail
