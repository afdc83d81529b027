// The decoding job: every stream of a batch checked on the runner's threads,
// then decoded straight into its place in the concatenated result (which the
// workers touch first, so it is not zeroed on one thread); and the two plain
// jobs around it, a copy and the repetition of keys, in slices.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "batch.hpp"

namespace quorvel::batch {

namespace {

// Bytes or elements per slice of the work spread over threads: enough that a
// thread's start costs nothing beside it.
constexpr std::size_t kSliceBytes = std::size_t{1} << 22;

// Splits [0, n) into at most `workers` slices of at least `smallest` each
// (one at least), runs slice(begin, end) for each over the threads.
void for_each_slice(std::size_t n, std::size_t smallest, unsigned workers,
                    const std::function<void(std::size_t, std::size_t)>& slice) {
  const std::size_t slices =
      std::min<std::size_t>(workers, std::max<std::size_t>(1, n / smallest));
  for_each_series(slices, workers, {},
                  [&](std::size_t s) { slice(n * s / slices, n * (s + 1) / slices); });
}

// Points per run of streams that one worker decodes: half a megabyte of
// times and as much of values, enough that two workers seldom share a page.
constexpr std::size_t kDecodeRunPoints = std::size_t{1} << 16;

// Allocations from this size on go to huge pages.
constexpr std::size_t kLargeBytes = std::size_t{1} << 22;
constexpr std::size_t kHugePage = std::size_t{1} << 21;

}  // namespace

void* allocate_large(std::size_t bytes) {
  if (bytes < kLargeBytes) {
    void* storage = std::malloc(std::max<std::size_t>(bytes, 1));
    if (storage == nullptr) throw std::bad_alloc();
    return storage;
  }
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* storage = std::aligned_alloc(kHugePage, rounded);
  if (storage == nullptr) throw std::bad_alloc();
#ifdef __linux__
  // Advice only: where huge pages are off, the storage is as malloc's.
  madvise(storage, rounded, MADV_HUGEPAGE);
#endif
  return storage;
}

void release_large(void* storage) noexcept { std::free(storage); }

void copy_parallel(const void* from, std::size_t bytes, void* to, unsigned workers) {
  check_workers(workers);
  if (bytes == 0) return;
  for_each_slice(bytes, kSliceBytes, workers, [&](std::size_t begin, std::size_t end) {
    std::memcpy(static_cast<char*>(to) + begin, static_cast<const char*>(from) + begin,
                end - begin);
  });
}

FilledVector<std::int64_t> repeat_keys(std::span<const std::int64_t> keys,
                                       std::span<const std::int64_t> offsets,
                                       unsigned workers) {
  check_workers(workers);
  if (offsets.empty()) throw std::invalid_argument("quorvel: offsets are empty");
  check_offsets(offsets,
                static_cast<std::size_t>(std::max<std::int64_t>(offsets.back(), 0)));
  if (keys.size() + 1 != offsets.size())
    throw std::invalid_argument("quorvel: one key per run is needed");
  const auto n = static_cast<std::size_t>(offsets.back());
  FilledVector<std::int64_t> repeated(n);
  // Slices of the places, each filling the parts of the runs that fall in it.
  for_each_slice(
      n, kSliceBytes / sizeof(std::int64_t), workers,
      [&](std::size_t begin, std::size_t end) {
        // The last run that starts at or before `begin`.
        auto k = static_cast<std::size_t>(
            std::upper_bound(offsets.begin(), offsets.end(),
                             static_cast<std::int64_t>(begin)) -
            offsets.begin() - 1);
        for (std::size_t at = begin; at < end; ++k) {
          const auto stop = std::min(end, static_cast<std::size_t>(offsets[k + 1]));
          std::fill(repeated.begin() + static_cast<std::ptrdiff_t>(at),
                    repeated.begin() + static_cast<std::ptrdiff_t>(stop), keys[k]);
          at = stop;
        }
      });
  return repeated;
}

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
  // A worker decodes a run of whole streams at a time, so that the points it
  // writes lie together: threads that wrote the same new pages at the same
  // time would wait on each other's page faults.
  const std::vector<std::size_t> runs = plan_runs(batch.offsets, kDecodeRunPoints);
  for_each_series(runs.size() - 1, workers, poll, [&](std::size_t r) {
    for (std::size_t k = runs[r]; k < runs[r + 1]; ++k) {
      const auto at = static_cast<std::size_t>(batch.offsets[k]);
      decode_checked_stream(stream(k).data(), shapes[k], batch.timestamps.data() + at,
                            batch.values.data() + at);
    }
  });
  return batch;
}

}  // namespace quorvel::batch
