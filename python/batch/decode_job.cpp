// The decoding jobs: every stream of a batch copied and checked on the
// runner's threads, then decoded straight into its place in the concatenated
// result (which the workers touch first, so it is not zeroed on one thread),
// with the streams' keys beside; the curve of every
// stream at query times. A stream of either format, told apart by its version
// byte. And the two plain jobs around them, a copy and the repetition of keys,
// in slices.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "batch.hpp"

namespace quorvel::batch {
namespace {

constexpr std::size_t kVersionAt = 4;

// Whether a stream says it is of format 2. Anything else goes to format 1's
// decoder, which names what is wrong (too short, bad magic, version).
bool is_format2(std::span<const std::uint8_t> bytes) {
  return bytes.size() > kVersionAt && bytes[kVersionAt] == 2;
}

[[noreturn]] void refuse_input_times() {
  throw std::invalid_argument(
      "quorvel: this stream keeps only the curve's points, not every input "
      "time (a format-2 stream made with max_error= or relative_error= keeps "
      "them)");
}

StreamShape check(std::span<const std::uint8_t> bytes, DecodeAt at) {
  if (is_format2(bytes)) {
    const Format2Shape shape = check_format2(bytes.data(), bytes.size());
    if (at == DecodeAt::input && !shape.every_time) refuse_input_times();
    return {
        static_cast<std::size_t>(at == DecodeAt::input ? shape.n_input : shape.n_kept),
        {}};
  }
  const CheckedStream shape = check_stream(bytes.data(), bytes.size());
  if (at == DecodeAt::input) refuse_input_times();
  return {shape.n_kept, shape};
}

// Decodes a checked stream into storage for its points.
void decode_into(std::span<const std::uint8_t> bytes, const StreamShape& checked,
                 DecodeAt at, std::int64_t* timestamps, double* values) {
  if (!is_format2(bytes)) {
    decode_checked_stream(bytes.data(), checked.format1, timestamps, values);
  } else if (at == DecodeAt::input) {
    decode_format2_input_into(bytes.data(), bytes.size(), timestamps, values);
  } else {
    decode_format2_kept_into(bytes.data(), bytes.size(), timestamps, values);
  }
}

// The points of a checked stream within [start, end].
Series decode_range(std::span<const std::uint8_t> bytes, const StreamShape& checked,
                    const DecodeSettings& settings) {
  const std::int64_t start =
      settings.start.value_or(std::numeric_limits<std::int64_t>::min());
  const std::int64_t end =
      settings.end.value_or(std::numeric_limits<std::int64_t>::max());
  if (is_format2(bytes) && settings.at == DecodeAt::input)
    return decode_format2_range(bytes.data(), bytes.size(), start, end);
  Series all;
  all.timestamps.resize(checked.points);
  all.values.resize(checked.points);
  decode_into(bytes, checked, settings.at, all.timestamps.data(), all.values.data());
  // A filter, not a search: a damaged format-1 stream may decode to times
  // out of order, which a binary search must not be given.
  Series inside;
  for (std::size_t i = 0; i < all.timestamps.size(); ++i) {
    if (all.timestamps[i] < start || all.timestamps[i] > end) continue;
    inside.timestamps.push_back(all.timestamps[i]);
    inside.values.push_back(all.values[i]);
  }
  return inside;
}

}  // namespace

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

// Points per run of streams that one worker decodes: at most half a
// megabyte of times and as much of values, so that two workers seldom write
// the same new page at once; at least 2^10, so that handing out a run costs
// nothing beside it; in between, about sixteen runs per worker, so that the
// workers finish together (within a sixteenth of their share) when the
// streams are few or their costs uneven.
constexpr std::size_t kDecodeRunPoints = std::size_t{1} << 16;
constexpr std::size_t kSmallestDecodeRun = std::size_t{1} << 10;

// Bytes per run of streams that one worker copies and checks, bounded the
// same way.
constexpr std::size_t kCheckRunBytes = std::size_t{1} << 20;
constexpr std::size_t kSmallestCheckRun = std::size_t{1} << 12;

constexpr std::size_t kRunsPerWorker = 16;

// About kRunsPerWorker runs per worker of `total`, within [smallest, largest].
std::size_t run_size(std::size_t total, unsigned workers, std::size_t smallest,
                     std::size_t largest) {
  return std::clamp(total / (std::size_t{workers} * kRunsPerWorker), smallest, largest);
}

// The calling thread's storage for the streams of its last batch, kept for
// its next one when it holds at most kSpareBytes.
struct SpareBytes {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
};
constexpr std::size_t kSpareBytes = std::size_t{1} << 26;

SpareBytes& spare_bytes() {
  thread_local SpareBytes spare;
  return spare;
}

// Allocations from this size on go to huge pages.
constexpr std::size_t kLargeBytes = std::size_t{1} << 22;
constexpr std::size_t kHugePage = std::size_t{1} << 21;

// A decoded result of up to this many bytes is touched page by page over the
// workers before they decode into it. Its few huge pages would otherwise be
// touched first by every worker at once, since their runs start side by side,
// and all but one would wait while the system clears each page: at 15 workers
// that was a tenth of the decode of 673 000 points. A larger result is left
// alone: the workers' runs then lie on pages of their own, and a pass of its
// own would write it out to memory twice.
constexpr std::size_t kTouchedBytes = std::size_t{1} << 25;

// Every page of the arrays written once, over `workers` threads, a huge page
// (or what is left of one) per task. A byte every kSmallPage reaches every page
// of the systems we build for.
constexpr std::size_t kSmallPage = 4096;

void touch_pages(std::initializer_list<std::span<std::uint8_t>> arrays,
                 unsigned workers) {
  std::vector<std::span<std::uint8_t>> pieces;
  for (const std::span<std::uint8_t> array : arrays)
    for (std::size_t at = 0; at < array.size(); at += kHugePage)
      pieces.push_back(array.subspan(at, std::min(kHugePage, array.size() - at)));
  for_each_series(pieces.size(), workers, {}, [&](std::size_t i) {
    volatile std::uint8_t* bytes = pieces[i].data();
    for (std::size_t at = 0; at < pieces[i].size(); at += kSmallPage) bytes[at] = 0;
  });
}

template <typename T>
std::span<std::uint8_t> bytes_of(FilledVector<T>& elements) {
  return {reinterpret_cast<std::uint8_t*>(elements.data()),
          elements.size() * sizeof(T)};
}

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

CheckedStreams::CheckedStreams(std::span<const std::uint8_t> data,
                               std::span<const std::int64_t> offsets, unsigned workers,
                               DecodeAt at)
    : offsets_(offsets.begin(), offsets.end()), at_(at) {
  check_workers(workers);
  check_offsets(offsets, data.size());
  const std::size_t count = offsets.size() - 1;
  shapes_.resize(count);
  SpareBytes& spare = spare_bytes();
  if (spare.capacity >= data.size()) {
    bytes_ = std::move(spare.bytes);
    capacity_ = std::exchange(spare.capacity, 0);
  } else {
    spare.bytes.reset();  // not held together with the new storage
    spare.capacity = 0;
    bytes_.reset(new std::uint8_t[std::max<std::size_t>(data.size(), 1)]);
    capacity_ = data.size();
  }
  if (count == 0) return;
  // Each worker copies a run of streams and checks them while their bytes
  // are in its cache. A failure is kept by run, the run's first; the runs'
  // order makes the first run's failure the lowest, on every run.
  const std::vector<std::size_t> runs = plan_runs(
      offsets, run_size(data.size(), workers, kSmallestCheckRun, kCheckRunBytes));
  std::vector<std::pair<std::size_t, std::exception_ptr>> failed(runs.size() - 1);
  for_each_series(runs.size() - 1, workers, {}, [&](std::size_t r) {
    const auto begin = static_cast<std::size_t>(offsets[runs[r]]);
    const auto end = static_cast<std::size_t>(offsets[runs[r + 1]]);
    if (end > begin)
      std::memcpy(bytes_.get() + begin, data.data() + begin, end - begin);
    for (std::size_t k = runs[r]; k < runs[r + 1]; ++k) {
      try {
        shapes_[k] = check(stream(k), at);
      } catch (...) {
        failed[r] = {k, std::current_exception()};
        return;
      }
    }
  });
  for (const auto& [k, failure] : failed)
    if (failure) rethrow_series_failure(k, failure);
}

CheckedStreams::~CheckedStreams() {
  SpareBytes& spare = spare_bytes();
  if (capacity_ <= kSpareBytes && capacity_ > spare.capacity) {
    spare.bytes = std::move(bytes_);
    spare.capacity = capacity_;
  }
}

std::span<const std::uint8_t> CheckedStreams::stream(std::size_t k) const {
  const auto begin = static_cast<std::size_t>(offsets_[k]);
  return {bytes_.get() + begin, static_cast<std::size_t>(offsets_[k + 1]) - begin};
}

DecodedBatch decode_checked(const CheckedStreams& streams, unsigned workers,
                            const Poll& poll, std::optional<std::int64_t> start,
                            std::optional<std::int64_t> end,
                            std::span<const std::int64_t> keys) {
  check_workers(workers);
  const std::size_t count = streams.count();
  if (!keys.empty() && keys.size() != count)
    throw std::invalid_argument("quorvel: one key per stream is needed");
  const DecodeSettings settings{streams.at(), start, end};

  DecodedBatch batch;
  batch.offsets.resize(count + 1);
  if (settings.start || settings.end) {
    // How many points fall in the range is known once they are decoded.
    std::vector<Series> parts(count);
    for_each_series(count, workers, poll, [&](std::size_t k) {
      parts[k] = decode_range(streams.stream(k), streams.shape(k), settings);
    });
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k) {
      total += parts[k].timestamps.size();
      batch.offsets[k + 1] = static_cast<std::int64_t>(total);
    }
    batch.timestamps.reserve(total);
    batch.values.reserve(total);
    for (Series& part : parts) {
      batch.timestamps.insert(batch.timestamps.end(), part.timestamps.begin(),
                              part.timestamps.end());
      batch.values.insert(batch.values.end(), part.values.begin(), part.values.end());
      part = Series{};
    }
    if (!keys.empty()) batch.keys = repeat_keys(keys, batch.offsets, workers);
    return batch;
  }
  // Each stream's check bounds its points by its bytes, so the total fits.
  std::size_t total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    total += streams.shape(k).points;
    batch.offsets[k + 1] = static_cast<std::int64_t>(total);
  }
  batch.timestamps.resize(total);
  batch.values.resize(total);
  if (!keys.empty()) batch.keys.resize(total);
  const std::size_t result_bytes = total * (keys.empty() ? 16 : 24);
  if (workers > 1 && result_bytes <= kTouchedBytes)
    touch_pages(
        {bytes_of(batch.timestamps), bytes_of(batch.values), bytes_of(batch.keys)},
        workers);
  // A worker decodes a run of whole streams at a time, so that the points it
  // writes lie together: threads that wrote the same new pages at the same
  // time would wait on each other's page faults. The keys of a run's points
  // are filled as it is decoded, so they take no pass of their own.
  const std::vector<std::size_t> runs = plan_runs(
      batch.offsets, run_size(total, workers, kSmallestDecodeRun, kDecodeRunPoints));
  for_each_series(runs.size() - 1, workers, poll, [&](std::size_t r) {
    for (std::size_t k = runs[r]; k < runs[r + 1]; ++k) {
      const auto at = static_cast<std::size_t>(batch.offsets[k]);
      decode_into(streams.stream(k), streams.shape(k), settings.at,
                  batch.timestamps.data() + at, batch.values.data() + at);
      if (!keys.empty())
        std::fill(batch.keys.data() + at, batch.keys.data() + batch.offsets[k + 1],
                  keys[k]);
    }
  });
  return batch;
}

DecodedBatch decompress_batch(std::span<const std::uint8_t> data,
                              std::span<const std::int64_t> offsets, unsigned workers,
                              const Poll& poll, const DecodeSettings& settings,
                              std::span<const std::int64_t> keys) {
  const CheckedStreams streams(data, offsets, workers, settings.at);
  return decode_checked(streams, workers, poll, settings.start, settings.end, keys);
}

std::vector<double> evaluate_batch(std::span<const std::uint8_t> data,
                                   std::span<const std::int64_t> offsets,
                                   std::span<const std::int64_t> times,
                                   unsigned workers, const Poll& poll) {
  check_workers(workers);
  check_offsets(offsets, data.size());
  const std::size_t count = offsets.size() - 1;
  std::vector<double> values(count * times.size());
  for_each_series(count, workers, poll, [&](std::size_t k) {
    const auto begin = static_cast<std::size_t>(offsets[k]);
    const std::span<const std::uint8_t> bytes =
        data.subspan(begin, static_cast<std::size_t>(offsets[k + 1]) - begin);
    double* out = values.data() + k * times.size();
    if (is_format2(bytes)) {
      const std::vector<double> curve =
          evaluate_format2(bytes.data(), bytes.size(), times);
      std::copy(curve.begin(), curve.end(), out);
      return;
    }
    const Series kept = decode_stream(bytes.data(), bytes.size());
    for (std::size_t j = 0; j < times.size(); ++j)
      out[j] = interpolate_at(kept.timestamps, kept.values, times[j]);
  });
  return values;
}

std::vector<std::int64_t> stream_points(std::span<const std::uint8_t> data,
                                        std::span<const std::int64_t> offsets,
                                        DecodeAt at) {
  check_offsets(offsets, data.size());
  std::vector<std::int64_t> points(offsets.size() - 1, 0);
  for (std::size_t k = 0; k + 1 < offsets.size(); ++k) {
    const auto begin = static_cast<std::size_t>(offsets[k]);
    const std::span<const std::uint8_t> bytes =
        data.subspan(begin, static_cast<std::size_t>(offsets[k + 1]) - begin);
    try {
      points[k] = static_cast<std::int64_t>(check(bytes, at).points);
    } catch (const std::exception&) {
      points[k] = 0;  // decoding names it
    }
  }
  return points;
}

}  // namespace quorvel::batch
