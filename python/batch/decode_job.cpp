// The decoding job: every stream of a batch checked on the runner's threads,
// then decoded straight into its place in the concatenated result.
#include "batch.hpp"

namespace quorvel::batch {

DecodedBatch decompress_batch(std::span<const std::uint8_t> data,
                              std::span<const std::int64_t> offsets, unsigned workers,
                              const Poll& poll) {
  check_workers(workers);
  check_offsets(offsets, data.size());

  const std::size_t count = offsets.size() - 1;
  auto stream = [&](std::size_t k) {
    const auto begin = static_cast<std::size_t>(offsets[k]);
    return data.subspan(begin, static_cast<std::size_t>(offsets[k + 1]) - begin);
  };
  std::vector<CheckedStream> shapes(count);
  for_each_series(count, workers, poll, [&](std::size_t k) {
    const std::span<const std::uint8_t> bytes = stream(k);
    shapes[k] = check_stream(bytes.data(), bytes.size());
  });

  // Each stream holds at least two bytes per kept point, so the total fits.
  DecodedBatch batch;
  batch.offsets.resize(count + 1);
  std::size_t total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    total += shapes[k].n_kept;
    batch.offsets[k + 1] = static_cast<std::int64_t>(total);
  }
  batch.timestamps.resize(total);
  batch.values.resize(total);
  for_each_series(count, workers, poll, [&](std::size_t k) {
    const auto at = static_cast<std::size_t>(batch.offsets[k]);
    decode_checked_stream(stream(k).data(), shapes[k], batch.timestamps.data() + at,
                          batch.values.data() + at);
  });
  return batch;
}

}  // namespace quorvel::batch
