// Steps of the compression pipeline that more than one method uses: the exact
// error of a stream and the stream writer (compress.cpp), and the bounded
// method, which chooses its points and codes together (compress_bounded.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format1/stream.hpp"
#include "quorvel/quorvel.hpp"

namespace quorvel::detail {

// Largest deviation of any input value from the curve the decoder returns:
// clamped to the first and last kept point, linear in between, evaluated on
// the reconstructed values exactly as interpolate_at does.
double measure_max_error(std::span<const std::int64_t> timestamps,
                         std::span<const double> values,
                         const std::vector<std::int64_t>& kept_timestamps,
                         const std::vector<double>& reconstructed);

// The same measurement with each deviation exact and rounded upward
// (deviation_upward): never below the exact largest deviation, and at most a
// bound E exactly when every exact deviation is. NaN when a deviation is.
double measure_max_error_upward(std::span<const std::int64_t> timestamps,
                                std::span<const double> values,
                                const std::vector<std::int64_t>& kept_timestamps,
                                const std::vector<double>& reconstructed);

// Writes header and payload into a buffer of exactly the final size: the
// varint lengths are summed first, so the stream is allocated once.
std::vector<std::uint8_t> write_stream(
    const StreamHeader& header, const std::vector<std::uint32_t>& codes,
    const std::vector<std::int64_t>& kept_timestamps);

// What a simplifier (RDP, VW, RDP-N) keeps of a series and how its values are
// quantised: the header's value fields and n_kept (method and n_input left
// for the caller), the codes and timestamps of the kept points, and the
// largest deviation of the input from the decoded curve.
struct SimplifiedCurve {
  StreamHeader header;
  std::vector<std::uint32_t> codes;
  std::vector<std::int64_t> kept_timestamps;
  double max_error = 0.0;
};

// The kept points and codes of a valid series under method `chosen` (not
// bounded), value_scale the spread raised to 1.
SimplifiedCurve simplified_curve(std::span<const std::int64_t> timestamps,
                                 std::span<const double> values, Method chosen,
                                 std::uint64_t n_out, double epsilon,
                                 double value_scale, const InterruptHook& interrupt);

// simplified_curve for a series with missing values (NaN): each run of
// present values simplified on its own, in the whole series' working plane
// (so that a gap changes no distance within a run), under VW and RDP-N with a share of
// n_out in proportion to its length, at least 2), the kept values quantised
// together (VW and RDP-N to the largest drop error of any run). The kept
// timestamps list the missing points too, in order, each marked in
// kept_missing; the codes are the present kept points' only, and max_error
// the largest deviation of a present value from its own run's curve.
SimplifiedCurve simplified_runs(std::span<const std::int64_t> timestamps,
                                std::span<const double> values, Method chosen,
                                std::uint64_t n_out, double epsilon, double value_scale,
                                const InterruptHook& interrupt,
                                std::vector<bool>& kept_missing);

// Writes all seven statistics of a complete stream of `n` input points
// (any format): `n_kept` curve points, `stream_size` bytes.
void fill_stats(CompressStats* stats, std::size_t n, std::uint64_t n_kept,
                std::size_t stream_size, double max_error, int quant_bits);

// Refuses a series whose values lie too far apart for their spread, or the
// values decoded from it, to stay finite.
[[noreturn]] void throw_spread_too_large();

// What the bounded method returns: the stream and the figures the statistics
// report about it.
struct BoundedStream {
  std::vector<std::uint8_t> stream;
  double max_error = 0.0;
  std::uint32_t n_kept = 0;
  std::uint8_t quant_bits = 0;
};

// The bounded method on a valid series whose values span lowest to highest (a
// finite spread): the smallest stream it finds whose measured max_error is at
// most `bound`. Throws std::invalid_argument for a negative or NaN bound, for
// a bound below the smallest that can be met, and for values too far apart
// to store.
//
// `interrupt` is polled as the points are scanned. Lines are searched within
// `search_bound` of the values, by default a little less than `bound` so that
// rounding rarely carries the measured error past it; tests pass a larger one
// to drive the exact checks and the fallbacks that keep every stream within
// `bound` all the same.
BoundedStream compress_bounded(std::span<const std::int64_t> timestamps,
                               std::span<const double> values, double bound,
                               double lowest, double highest,
                               const InterruptHook& interrupt = {},
                               std::optional<double> search_bound = std::nullopt);

}  // namespace quorvel::detail
