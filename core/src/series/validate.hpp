// Validation of a series whose missing values (NaN) are kept: as
// validate_series, but for NaN values.
#pragma once

#include <cstdint>
#include <span>

namespace quorvel::detail {

// Checks what validate_series checks, in the same order and with the same
// messages, except that a NaN value passes (infinities do not).
void validate_series_keeping_missing(std::span<const std::int64_t> timestamps,
                                     std::span<const double> values);

}  // namespace quorvel::detail
