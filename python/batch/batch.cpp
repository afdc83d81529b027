// The batch runner: a fixed pool of threads per run of series, each taking
// the next series from a shared counter, so one long series holds up only its
// own thread. Results go to slots indexed by series and are merged in series
// order once every thread has finished.
#include "batch.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvel::batch {

namespace {

// How often the calling thread runs the poll while the workers are busy: short
// enough that Ctrl-C feels immediate, long enough to cost nothing.
constexpr auto kPollInterval = std::chrono::milliseconds(25);

// Runs task(k) for every k in [first, last) on `workers` threads and waits
// for them. Meanwhile the calling thread runs `background` once (if given),
// then `poll` every interval with first + the number of series done. A task
// that throws stops no other; once k failed, series after k are no longer
// started, but every series before the lowest failure is done, so that
// failure is the same on every run. Throws Stopped if the poll asked to stop,
// else SeriesError for the lowest failing series (a failure other than the
// core's invalid_argument or runtime_error, such as bad_alloc, is rethrown as
// it is). A background or poll that throws stops the run, and its exception
// is rethrown once the threads have finished.
void for_each_series(std::size_t first, std::size_t last, unsigned workers,
                     const Poll& poll, const std::function<void()>& background,
                     const std::function<void(std::size_t)>& task) {
  if (first >= last) {
    if (background) background();
    return;
  }
  const std::size_t count = last - first;
  const auto n_threads =
      static_cast<unsigned>(std::min<std::size_t>(std::max(workers, 1u), count));

  std::atomic<std::size_t> next{first};
  std::atomic<std::size_t> finished{0};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> lowest_failure{last};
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
      if (k >= last || k > lowest_failure.load(std::memory_order_relaxed)) break;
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
  try {
    for (unsigned t = 0; t < n_threads; ++t) threads.emplace_back(work);
    if (background) background();
    std::unique_lock lock(done_mutex);
    while (!done.wait_for(lock, kPollInterval, [&] { return running == 0; })) {
      if (!poll || stop.load(std::memory_order_relaxed)) continue;
      lock.unlock();
      const bool stop_now = poll(first + finished.load(std::memory_order_relaxed));
      lock.lock();
      if (stop_now) stop.store(true, std::memory_order_relaxed);
    }
  } catch (...) {
    // A thread that could not start, or a background or poll that threw: the
    // threads that run finish their series and the failure goes to the caller.
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads) thread.join();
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

void check_workers(unsigned workers) {
  if (workers == 0) throw std::invalid_argument("quorvel: workers must be at least 1");
}

// Storage for the points of one staged run of series; left uninitialised,
// since the stage writes every point before a worker reads it.
struct StagedPoints {
  std::unique_ptr<std::int64_t[]> timestamps;
  std::unique_ptr<double[]> values;
  std::size_t capacity = 0;

  void reserve(std::size_t n) {
    if (n <= capacity) return;
    timestamps.reset(new std::int64_t[n]);
    values.reset(new double[n]);
    capacity = n;
  }
};

// Splits the series into runs of whole series: each run has at least
// chunk_points points and 4 series per worker, unless the series run out.
// Returns the first series of every run and, last, the number of series.
std::vector<std::size_t> plan_runs(std::span<const std::int64_t> offsets,
                                   unsigned workers, std::size_t chunk_points) {
  const std::size_t count = offsets.size() - 1;
  const std::size_t min_series = std::size_t{4} * workers;
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t begin = starts.back();
    const auto points = static_cast<std::size_t>(offsets[k + 1] - offsets[begin]);
    if (points >= chunk_points && k + 1 - begin >= min_series && k + 1 < count)
      starts.push_back(k + 1);
  }
  starts.push_back(count);
  return starts;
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

Runs find_runs(std::span<const std::int64_t> keys) {
  Runs runs;
  runs.offsets.push_back(0);
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i] == keys[i - 1]) continue;
    if (keys[i] < keys[i - 1]) runs.ascending = false;
    runs.offsets.push_back(static_cast<std::int64_t>(i));
  }
  if (!keys.empty()) runs.offsets.push_back(static_cast<std::int64_t>(keys.size()));
  return runs;
}

CompressedBatch compress_staged(std::span<const std::int64_t> offsets,
                                std::size_t n_points, const CompressSettings& settings,
                                unsigned workers, const Stage& stage, const Poll& poll,
                                std::size_t chunk_points) {
  check_workers(workers);
  check_offsets(offsets, n_points);

  const std::size_t count = offsets.size() - 1;
  const std::vector<std::size_t> runs = plan_runs(offsets, workers, chunk_points);
  auto run_points = [&](std::size_t r) {
    return static_cast<std::size_t>(offsets[runs[r + 1]] - offsets[runs[r]]);
  };
  StagedPoints current, upcoming;
  auto stage_run = [&](std::size_t r, StagedPoints& into) {
    into.reserve(run_points(r));
    stage(static_cast<std::size_t>(offsets[runs[r]]), run_points(r),
          into.timestamps.get(), into.values.get());
  };

  CompressedBatch batch;
  batch.stats.resize(count);
  std::vector<std::vector<std::uint8_t>> streams(count);
  if (count > 0) stage_run(0, current);
  for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
    const std::int64_t base = offsets[runs[r]];
    const bool more = r + 2 < runs.size();
    for_each_series(
        runs[r], runs[r + 1], workers, poll,
        [&] {
          if (more) stage_run(r + 1, upcoming);
        },
        [&](std::size_t k) {
          const auto begin = static_cast<std::size_t>(offsets[k] - base);
          const auto size = static_cast<std::size_t>(offsets[k + 1] - offsets[k]);
          streams[k] = compress_series(
              std::span<const std::int64_t>(current.timestamps.get() + begin, size),
              std::span<const double>(current.values.get() + begin, size),
              settings.method, settings.n_out, &batch.stats[k], settings.epsilon);
        });
    std::swap(current, upcoming);
  }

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
  for_each_series(0, count, workers, poll, {}, [&](std::size_t k) {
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
  for_each_series(0, count, workers, poll, {}, [&](std::size_t k) {
    const auto at = static_cast<std::size_t>(batch.offsets[k]);
    decode_checked_stream(stream(k).data(), shapes[k], batch.timestamps.data() + at,
                          batch.values.data() + at);
  });
  return batch;
}

}  // namespace quorvel::batch
