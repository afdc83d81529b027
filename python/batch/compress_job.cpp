// The compressing job: every series of a batch through compress_series, on
// the runner's threads, each from the points staged for its run, and the
// streams joined in series order.
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "batch.hpp"

namespace quorvel::batch {

double series_epsilon(const CompressSettings& settings,
                      std::span<const double> values) {
  if (!settings.relative_bound || values.empty()) return settings.epsilon;
  // NaN never compares, so it stays out of the range, and the core then
  // names it (as it would a NaN among the values of a plain bound).
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -lowest;
  for (const double v : values) {
    if (v < lowest) lowest = v;
    if (v > highest) highest = v;
  }
  const double range = highest - lowest;
  // Nothing of nothing: a series without a range (or only NaN) under any
  // share, even an infinite one, and any series under a share of 0 (even one
  // whose range overflows to infinity) get the bound 0, not inf * 0 = NaN.
  if (!(range > 0) || settings.epsilon == 0) return 0.0;
  return settings.epsilon * range;
}

CompressedBatch compress_staged(std::span<const std::int64_t> offsets,
                                std::size_t n_points, const CompressSettings& settings,
                                unsigned workers, const Staging& staging,
                                const Poll& poll, std::size_t chunk_points) {
  check_workers(workers);
  check_offsets(offsets, n_points);

  const std::size_t count = offsets.size() - 1;
  CompressedBatch batch;
  batch.stats.resize(count);
  batch.offsets.assign(count + 1, 0);
  if (count == 0) return batch;

  std::vector<std::vector<std::uint8_t>> streams(count);
  run_staged(
      offsets, n_points, workers, staging, poll, chunk_points,
      [&](std::size_t k, const StagedSeries& series, const InterruptHook& interrupt) {
        streams[k] = compress_series(
            series.timestamps, series.values, settings.method, settings.n_out,
            &batch.stats[k], series_epsilon(settings, series.values), interrupt);
      });

  std::size_t total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    total += streams[k].size();
    batch.offsets[k + 1] = static_cast<std::int64_t>(total);
  }
  batch.data.resize(total);
  for (std::size_t k = 0; k < count; ++k) {
    if (!streams[k].empty())
      std::memcpy(batch.data.data() + batch.offsets[k], streams[k].data(),
                  streams[k].size());
    std::vector<std::uint8_t>().swap(streams[k]);
  }
  return batch;
}

CompressedBatch compress_batch(std::span<const std::int64_t> timestamps,
                               std::span<const double> values,
                               std::span<const std::int64_t> offsets,
                               const CompressSettings& settings, unsigned workers,
                               const Poll& poll, std::size_t chunk_points) {
  if (timestamps.size() != values.size())
    throw std::invalid_argument(
        "quorvel: timestamps and values have different lengths");
  const Stage copy = [&](std::size_t first, std::size_t n, std::int64_t* ts,
                         double* vs) {
    if (n == 0) return;
    std::memcpy(ts, timestamps.data() + first, n * sizeof(std::int64_t));
    std::memcpy(vs, values.data() + first, n * sizeof(double));
  };
  return compress_staged(offsets, timestamps.size(), settings, workers, copy, poll,
                         chunk_points);
}

}  // namespace quorvel::batch
