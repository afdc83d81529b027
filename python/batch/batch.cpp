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

// Throws SeriesError for the core's exception of series k; any other
// exception (such as bad_alloc) is rethrown as it is.
[[noreturn]] void rethrow_series_failure(std::size_t k,
                                         const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::invalid_argument& error) {
    throw SeriesError(k, failure, error.what());
  } catch (const std::runtime_error& error) {
    throw SeriesError(k, failure, error.what());
  }
}

// Runs task(k) for every k in [0, count) on `workers` threads and waits for
// them, running `poll` on the calling thread meanwhile with the number of
// series done. A task that throws stops no other; once k failed, series after
// k are no longer started, but every series before the lowest failure is
// done, so that failure is the same on every run. Throws Stopped if the poll
// asked to stop, else SeriesError for the lowest failing series (a failure
// other than the core's invalid_argument or runtime_error, such as
// bad_alloc, is rethrown as it is). A poll that throws stops the run, and its
// exception is rethrown once the threads have finished.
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
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  for (std::thread& thread : threads) thread.join();

  if (stop.load(std::memory_order_relaxed)) throw Stopped();
  if (failure) rethrow_series_failure(lowest_failure.load(), failure);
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

// Splits the series into runs of whole series of at least chunk_points
// points each (the last run may have fewer). Returns the first series of
// every run and, last, the number of series.
std::vector<std::size_t> plan_runs(std::span<const std::int64_t> offsets,
                                   std::size_t chunk_points) {
  const std::size_t count = offsets.size() - 1;
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 0; k + 1 < count; ++k) {
    const auto points =
        static_cast<std::size_t>(offsets[k + 1] - offsets[starts.back()]);
    if (points >= chunk_points) starts.push_back(k + 1);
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

// The calling thread stages run after run into a ring of slots, staying at
// most `slots` runs ahead of the oldest run not yet done; the workers take
// series one by one as soon as they are staged, so no thread waits at the
// end of a run while another finishes it.
CompressedBatch compress_staged(std::span<const std::int64_t> offsets,
                                std::size_t n_points, const CompressSettings& settings,
                                unsigned workers, const Stage& stage, const Poll& poll,
                                std::size_t chunk_points) {
  check_workers(workers);
  check_offsets(offsets, n_points);

  const std::size_t count = offsets.size() - 1;
  CompressedBatch batch;
  batch.stats.resize(count);
  batch.offsets.assign(count + 1, 0);
  if (count == 0) return batch;

  const std::vector<std::size_t> runs = plan_runs(offsets, chunk_points);
  const std::size_t n_runs = runs.size() - 1;
  std::vector<std::size_t> run_of(count);
  for (std::size_t r = 0; r < n_runs; ++r)
    std::fill(run_of.begin() + runs[r], run_of.begin() + runs[r + 1], r);
  const auto n_threads = static_cast<unsigned>(std::min<std::size_t>(workers, count));
  const std::size_t n_slots = std::min<std::size_t>(n_runs, n_threads + 2);
  std::vector<StagedPoints> slots(n_slots);
  std::vector<std::vector<std::uint8_t>> streams(count);

  std::mutex mutex;
  std::condition_variable staged;         // workers wait here for more series
  std::condition_variable progress;       // the calling thread waits here
  std::size_t available = 0;              // series [0, available) are staged
  std::vector<std::size_t> left(n_runs);  // series of each run not done yet
  for (std::size_t r = 0; r < n_runs; ++r) left[r] = runs[r + 1] - runs[r];
  std::size_t finished = 0;
  unsigned running = n_threads;
  bool stop = false;
  // Set with stop: the core polls it from its long loops, so a stop also ends
  // the series under way instead of waiting for them to finish.
  std::atomic<bool> stopping{false};
  const InterruptHook interrupt{
      [](void* flag) {
        if (static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed))
          throw Stopped();
      },
      &stopping};
  std::atomic<std::size_t> next{0};
  std::size_t lowest_failure = count;
  std::exception_ptr failure;

  auto work = [&] {
    for (;;) {
      const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      {
        std::unique_lock lock(mutex);
        staged.wait(lock, [&] {
          return stop || k >= count || k > lowest_failure || k < available;
        });
        // Indices are handed out in ascending order, so once k is past a
        // failure every later one is too.
        if (stop || k >= count || k > lowest_failure) break;
      }
      const std::size_t r = run_of[k];
      const StagedPoints& points = slots[r % n_slots];
      const auto begin = static_cast<std::size_t>(offsets[k] - offsets[runs[r]]);
      const auto size = static_cast<std::size_t>(offsets[k + 1] - offsets[k]);
      std::exception_ptr error;
      try {
        streams[k] = compress_series(
            std::span<const std::int64_t>(points.timestamps.get() + begin, size),
            std::span<const double>(points.values.get() + begin, size), settings.method,
            settings.n_out, &batch.stats[k], settings.epsilon, interrupt);
      } catch (const Stopped&) {
        // The batch is stopping; the series is abandoned, not failed.
      } catch (...) {
        error = std::current_exception();
      }
      const std::lock_guard lock(mutex);
      if (error && k < lowest_failure) {
        lowest_failure = k;
        failure = error;
        staged.notify_all();
      }
      ++finished;
      if (--left[r] == 0) progress.notify_all();
    }
    const std::lock_guard lock(mutex);
    --running;
    progress.notify_all();
  };

  auto stage_run = [&](std::size_t r) {
    StagedPoints& slot = slots[r % n_slots];
    const auto first = static_cast<std::size_t>(offsets[runs[r]]);
    const auto n = static_cast<std::size_t>(offsets[runs[r + 1]]) - first;
    slot.reserve(n);
    stage(first, n, slot.timestamps.get(), slot.values.get());
  };

  // Waits, polling meanwhile, until `ready` holds or every worker has ended;
  // returns false if the run must end early (stopped, failed or all ended).
  auto wait_for = [&](std::unique_lock<std::mutex>& lock, auto ready) {
    for (;;) {
      if (progress.wait_for(lock, kPollInterval,
                            [&] { return ready() || running == 0; }))
        return ready() && !stop && lowest_failure == count;
      if (!poll || stop) continue;
      const std::size_t done = finished;
      lock.unlock();
      const bool stop_now = poll(done);
      lock.lock();
      if (stop_now) {
        stop = true;
        stopping.store(true, std::memory_order_relaxed);
        staged.notify_all();
      }
    }
  };

  stage_run(0);
  available = runs[1];
  std::vector<std::thread> threads;
  threads.reserve(n_threads);
  try {
    for (unsigned t = 0; t < n_threads; ++t) threads.emplace_back(work);
    std::unique_lock lock(mutex);
    for (std::size_t r = 1; r < n_runs; ++r) {
      // Run r goes into the slot of run r - n_slots, once that run is done.
      if (r >= n_slots && !wait_for(lock, [&] { return left[r - n_slots] == 0; }))
        break;
      if (stop || lowest_failure < count) break;
      lock.unlock();
      stage_run(r);
      lock.lock();
      available = runs[r + 1];
      staged.notify_all();
    }
    wait_for(lock, [&] { return running == 0; });
  } catch (...) {
    // A thread that could not start, or a stage or poll that threw: the
    // threads that run finish their series and the failure goes to the caller.
    {
      const std::lock_guard lock(mutex);
      stop = true;
      stopping.store(true, std::memory_order_relaxed);
      staged.notify_all();
    }
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  for (std::thread& thread : threads) thread.join();

  if (stop) throw Stopped();
  if (failure) rethrow_series_failure(lowest_failure, failure);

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
