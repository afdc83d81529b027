// The batch runner: a fixed pool of threads per call, each taking the next
// series from a shared counter, so one long series holds up only its own
// thread. Results go to slots indexed by series and are merged in series
// order once every thread has finished.
#include "batch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvel::batch {

namespace {

// How often the calling thread runs the poll while the workers are busy: short
// enough that Ctrl-C feels immediate, long enough to cost nothing.
constexpr auto kPollInterval = std::chrono::milliseconds(25);

// Runs task(k) for every k in [0, count) on `workers` threads and waits for
// them, running `poll` on the calling thread meanwhile. A task that throws
// stops no other; once k failed, series after k are no longer started, but
// every series before the lowest failure is done, so that failure is the same
// on every run. Throws Stopped if the poll asked to stop, else SeriesError for
// the lowest failing series (a failure other than the core's invalid_argument
// or runtime_error, such as bad_alloc, is rethrown as it is).
void for_each_series(std::size_t count, unsigned workers, const Poll& poll,
                     const std::function<void(std::size_t)>& task) {
  if (count == 0) return;
  const auto n_threads =
      static_cast<unsigned>(std::min<std::size_t>(std::max(workers, 1u), count));

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> lowest_failure{count};
  std::mutex failure_mutex;
  std::exception_ptr failure;

  std::mutex done_mutex;
  std::condition_variable done;
  unsigned running = n_threads;

  auto work = [&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      // Indices are handed out in ascending order, so once k is past a
      // failure every later one is too.
      if (k >= count || k > lowest_failure.load(std::memory_order_relaxed)) break;
      try {
        task(k);
        finished.fetch_add(1, std::memory_order_relaxed);
      } catch (...) {
        const std::lock_guard lock(failure_mutex);
        if (k < lowest_failure.load(std::memory_order_relaxed)) {
          failure = std::current_exception();
          lowest_failure.store(k, std::memory_order_relaxed);
        }
      }
    }
    const std::lock_guard lock(done_mutex);
    --running;
    done.notify_one();
  };

  std::vector<std::thread> threads;
  threads.reserve(n_threads);
  auto stop_and_join = [&] {
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads) thread.join();
  };
  try {
    for (unsigned t = 0; t < n_threads; ++t) threads.emplace_back(work);
    std::unique_lock lock(done_mutex);
    while (!done.wait_for(lock, kPollInterval, [&] { return running == 0; })) {
      if (!poll || stop.load(std::memory_order_relaxed)) continue;
      lock.unlock();
      const bool stop_now = poll(finished.load(std::memory_order_relaxed));
      lock.lock();
      if (stop_now) stop.store(true, std::memory_order_relaxed);
    }
  } catch (...) {
    // A thread that could not start, or a poll that threw: the threads that
    // run finish their series and the failure goes to the caller.
    stop_and_join();
    throw;
  }
  for (std::thread& thread : threads) thread.join();

  if (stop.load(std::memory_order_relaxed)) throw Stopped();
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::invalid_argument& error) {
    throw SeriesError(lowest_failure.load(), failure, error.what());
  } catch (const std::runtime_error& error) {
    throw SeriesError(lowest_failure.load(), failure, error.what());
  }
}

std::size_t checked_workers(unsigned workers) {
  if (workers == 0) throw std::invalid_argument("quorvel: workers must be at least 1");
  return workers;
}

}  // namespace

void check_offsets(std::span<const std::int64_t> offsets, std::size_t n_elements) {
  if (offsets.empty()) throw std::invalid_argument("quorvel: offsets are empty");
  if (offsets.front() != 0)
    throw std::invalid_argument("quorvel: offsets do not start at 0");
  for (std::size_t k = 1; k < offsets.size(); ++k) {
    if (offsets[k] < offsets[k - 1])
      throw std::invalid_argument("quorvel: offsets decrease at index " +
                                  std::to_string(k));
  }
  // The offsets start at 0 and never decrease, so the last one is not negative.
  if (static_cast<std::uint64_t>(offsets.back()) != n_elements)
    throw std::invalid_argument("quorvel: last offset is not the number of elements");
}

CompressedBatch compress_batch(std::span<const std::int64_t> timestamps,
                               std::span<const double> values,
                               std::span<const std::int64_t> offsets,
                               const CompressSettings& settings, unsigned workers,
                               const Poll& poll) {
  checked_workers(workers);
  if (timestamps.size() != values.size())
    throw std::invalid_argument(
        "quorvel: timestamps and values have different lengths");
  check_offsets(offsets, timestamps.size());

  const std::size_t count = offsets.size() - 1;
  CompressedBatch batch;
  batch.stats.resize(count);
  std::vector<std::vector<std::uint8_t>> streams(count);
  for_each_series(count, workers, poll, [&](std::size_t k) {
    const auto begin = static_cast<std::size_t>(offsets[k]);
    const auto size = static_cast<std::size_t>(offsets[k + 1]) - begin;
    streams[k] = compress_series(timestamps.subspan(begin, size),
                                 values.subspan(begin, size), settings.method,
                                 settings.n_out, &batch.stats[k], settings.epsilon);
  });

  batch.offsets.resize(count + 1);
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

DecodedBatch decompress_batch(std::span<const std::uint8_t> data,
                              std::span<const std::int64_t> offsets, unsigned workers,
                              const Poll& poll) {
  checked_workers(workers);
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
