// The batch runner: threads of the process's pool (pool.hpp), each taking the
// next piece of work (a run of series, a stream) from a shared counter, so one
// long series holds up only its own thread. The jobs store their results in slots
// indexed by series, which they merge in series order once every thread has
// finished.
#include "runner.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "pool.hpp"

namespace quorvel::batch {
namespace {

// How often the calling thread runs the poll while the workers are busy: short
// enough that Ctrl-C feels immediate, long enough to cost nothing.
constexpr auto kPollInterval = std::chrono::milliseconds(25);

// Work the calling thread does for the workers while they run (staging their
// next runs): `wanted` says, with `mutex` held, whether there is some, and
// `serve` does it, entered with `mutex` held (it may unlock meanwhile). The
// workers wake the calling thread through `wake` when they want some.
struct Service {
  std::mutex& mutex;
  std::condition_variable& wake;
  std::function<bool()> wanted;
  std::function<void(std::unique_lock<std::mutex>&)> serve;
};

// Runs `work` on n_threads threads and waits for all of them. Meanwhile the
// calling thread serves `service` (if any) whenever it is wanted, and runs
// poll(finished) every kPollInterval, unless there is no poll or `stop` is
// set; a poll that returns true sets `stop` and calls `on_stop`. With neither
// a poll nor a service the calling thread has nothing else to do: it is one
// of the n_threads itself, so that a short pass (a decode's check of its
// streams, a copy in slices) wakes one thread fewer and its caller works
// rather than sleeps; with one thread, no thread is handed anything. If a thread
// cannot start, or a poll or the service throws, `stop` is set, the threads
// that run are joined, and the exception goes on. Returns whether a poll
// asked to stop.
bool run_threads(unsigned n_threads, const std::function<void()>& work,
                 const Poll& poll, const std::atomic<std::size_t>& finished,
                 std::atomic<bool>& stop, const Service* service = nullptr,
                 const std::function<void()>& on_stop = {}) {
  std::mutex own_mutex;
  std::condition_variable own_wake;
  std::mutex& mutex = service ? service->mutex : own_mutex;
  std::condition_variable& wake = service ? service->wake : own_wake;
  unsigned running = n_threads;
  const std::function<void()> body = [&] {
    work();
    const std::lock_guard lock(mutex);
    --running;
    wake.notify_all();
  };
  auto stop_all = [&] {
    stop.store(true, std::memory_order_relaxed);
    if (on_stop) on_stop();
  };
  bool stopped = false;
  const bool calling_works = !poll && service == nullptr && n_threads > 0;
  Crew crew(body);
  try {
    crew.start(calling_works ? n_threads - 1 : n_threads);
    if (calling_works) body();
    using Clock = std::chrono::steady_clock;
    auto next_poll = Clock::now() + kPollInterval;
    std::unique_lock lock(mutex);
    while (running != 0) {
      const bool woken = wake.wait_until(lock, next_poll, [&] {
        return running == 0 || (service && service->wanted());
      });
      if (woken && running != 0) {
        service->serve(lock);
        if (Clock::now() < next_poll) continue;
      }
      if (running == 0) break;
      next_poll = Clock::now() + kPollInterval;
      if (!poll || stop.load(std::memory_order_relaxed)) continue;
      lock.unlock();
      const bool stop_now = poll(finished.load(std::memory_order_relaxed));
      lock.lock();
      if (stop_now) {
        stopped = true;
        stop_all();
      }
    }
  } catch (...) {
    {
      const std::lock_guard lock(mutex);
      stop_all();
    }
    crew.wait();
    throw;
  }
  crew.wait();
  return stopped;
}

}  // namespace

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
  };

  if (run_threads(n_threads, work, poll, finished, stop)) throw Stopped();
  if (failure) rethrow_series_failure(lowest_failure.load(), failure);
}

void rethrow_series_failure(std::size_t k, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::invalid_argument& error) {
    throw SeriesError(k, failure, error.what());
  } catch (const std::runtime_error& error) {
    throw SeriesError(k, failure, error.what());
  }
}

void check_workers(unsigned workers) {
  if (workers == 0) throw std::invalid_argument("quorvel: workers must be at least 1");
}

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

namespace {

// Storage for the points of one staged run of series; left uninitialised,
// since the stage writes every point before a worker reads it.
struct StagedPoints {
  std::unique_ptr<std::int64_t[]> timestamps;
  std::unique_ptr<double[]> values;
  std::size_t capacity = 0;

  StagedPoints() = default;
  StagedPoints(StagedPoints&& other) noexcept { *this = std::move(other); }
  StagedPoints& operator=(StagedPoints&& other) noexcept {
    timestamps = std::move(other.timestamps);
    values = std::move(other.values);
    capacity = std::exchange(other.capacity, 0);
    return *this;
  }

  void reserve(std::size_t n) {
    if (n <= capacity) return;
    // Both freed first, so that the old and the new storage are never held
    // together.
    timestamps.reset();
    values.reset();
    capacity = 0;
    timestamps.reset(new std::int64_t[n]);
    values.reset(new double[n]);
    capacity = n;
  }

  // Series k of the batch, staged here from point `base` on.
  StagedSeries series(std::span<const std::int64_t> offsets, std::size_t base,
                      std::size_t k) const {
    const auto begin = static_cast<std::size_t>(offsets[k]) - base;
    const auto size = static_cast<std::size_t>(offsets[k + 1] - offsets[k]);
    return {std::span<const std::int64_t>(timestamps.get() + begin, size),
            std::span<const double>(values.get() + begin, size)};
  }
};

// The staged points of the calling thread, lent for one batch and kept for
// its next one. A caller that compresses a table a row group at a time makes
// many batches; fresh storage for each would be mapped, faulted in and
// unmapped by the C allocator every time when it hands large blocks straight
// to the system, as it does under MALLOC_TRIM_THRESHOLD_ (which Dask's workers
// set): for batches of one series of 5x10^4 points that was half the time
// again. Storage of more than kMaxSparePoints is given back when the lease
// ends; a lease taken while another is out gets storage of its own.
class StagingLease {
 public:
  static constexpr std::size_t kMaxSparePoints = std::size_t{1} << 20;

  StagingLease() : points_(std::move(spare())) {}
  ~StagingLease() {
    if (points_.capacity <= kMaxSparePoints && points_.capacity > spare().capacity)
      spare() = std::move(points_);
  }
  StagingLease(const StagingLease&) = delete;
  StagingLease& operator=(const StagingLease&) = delete;

  StagedPoints& points() { return points_; }

 private:
  static StagedPoints& spare() {
    thread_local StagedPoints points;
    return points;
  }

  StagedPoints points_;
};

// Runs `copies` in the staging's window (as they are if it has none).
void in_window(const Staging& staging, const std::function<void()>& copies) {
  if (staging.window) {
    staging.window(copies);
  } else {
    copies();
  }
}

// Points the calling thread stages in one window when it works alone: a few
// runs, still within the core's share of the cache.
constexpr std::size_t kCallingThreadStage = std::size_t{1} << 17;

// One thread: the calling thread stages runs, several in one window, and
// works on their series itself, so no thread waits on another and the points
// it copied are still in its caches (the larger ones). It polls every poll
// interval, between series and, through the core's interrupt hook, within
// them.
void run_on_calling_thread(std::span<const std::int64_t> offsets,
                           const std::vector<std::size_t>& runs, const Staging& staging,
                           const Poll& poll, const StagedTask& task) {
  using Clock = std::chrono::steady_clock;
  auto next_poll = Clock::now() + kPollInterval;
  std::size_t done = 0;
  bool poll_threw = false;
  auto maybe_poll = [&] {
    if (!poll || Clock::now() < next_poll) return;
    bool stop_now = false;
    try {
      stop_now = poll(done);
    } catch (...) {
      poll_threw = true;
      throw;
    }
    if (stop_now) throw Stopped();
    next_poll = Clock::now() + kPollInterval;
  };
  using MaybePoll = decltype(maybe_poll);
  const InterruptHook interrupt{
      [](void* context) { (*static_cast<MaybePoll*>(context))(); }, &maybe_poll};

  StagingLease lease;
  StagedPoints& points = lease.points();
  auto at = [&](std::size_t r) { return static_cast<std::size_t>(offsets[runs[r]]); };
  for (std::size_t r = 0, last = 0; r + 1 < runs.size(); r = last) {
    // The runs staged in one window: up to kCallingThreadStage points (at
    // least one run), so that the GIL is taken once for them all; each time
    // it is taken, other Python threads that run may hold it a while first.
    // Without a window, one run at a time, which stays in the core's cache.
    last = r + 1;
    while (staging.window && last + 1 < runs.size() &&
           at(last + 1) - at(r) <= kCallingThreadStage)
      ++last;
    const std::size_t base = at(r);
    points.reserve(at(last) - base);
    in_window(staging, [&] {
      for (std::size_t q = r; q < last; ++q)
        staging.copy(at(q), at(q + 1) - at(q), points.timestamps.get() + (at(q) - base),
                     points.values.get() + (at(q) - base));
    });
    for (std::size_t k = runs[r]; k < runs[last]; ++k) {
      maybe_poll();
      try {
        task(k, points.series(offsets, base, k), interrupt);
      } catch (const Stopped&) {
        throw;
      } catch (...) {
        if (poll_threw) throw;
        rethrow_series_failure(k, std::current_exception());
      }
      ++done;
    }
  }
}

// Several threads: each worker takes the next run of series, stages it into
// its own storage (so the points it copied are in its own caches) and works
// on its series. A worker copies only while a window is open: the calling
// thread opens one when a worker asks and keeps it open while any worker
// copies or waits to, so workers that need their next runs at about the same
// time copy them at the same time, in one window; meanwhile it polls. Runs
// are handed out in ascending order, so every series before the lowest
// failure is done, and that failure is the same on every run.
void run_on_workers(std::span<const std::int64_t> offsets,
                    const std::vector<std::size_t>& runs, unsigned n_threads,
                    const Staging& staging, const Poll& poll, const StagedTask& task) {
  const std::size_t count = offsets.size() - 1;
  const std::size_t n_runs = runs.size() - 1;

  std::atomic<std::size_t> next_run{0};
  std::atomic<std::size_t> finished{0};
  std::atomic<std::size_t> lowest_failure{count};
  // Set to end the batch early; the core polls it from its long loops, so a
  // series under way ends too.
  std::atomic<bool> stopping{false};
  const InterruptHook interrupt{
      [](void* flag) {
        if (static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed))
          throw Stopped();
      },
      &stopping};

  std::mutex mutex;                // guards what follows
  std::condition_variable wake;    // wakes the calling thread
  std::condition_variable opened;  // wakes the workers that wait for a window
  unsigned copying = 0;            // workers that copy or wait to
  bool open = false;               // whether a window is open
  std::exception_ptr failure;      // the core's, for the series lowest_failure
  std::exception_ptr fatal;        // a copy or a window that threw

  // Stages run r into `points` in a window; false if the batch stops first.
  auto stage_run = [&](std::size_t r, StagedPoints& points) {
    const auto base = static_cast<std::size_t>(offsets[runs[r]]);
    const auto n = static_cast<std::size_t>(offsets[runs[r + 1]]) - base;
    points.reserve(n);
    std::unique_lock lock(mutex);
    ++copying;
    if (!open) wake.notify_all();
    opened.wait(lock, [&] { return open || stopping.load(std::memory_order_relaxed); });
    bool staged = false;
    if (open) {
      lock.unlock();
      std::exception_ptr thrown;
      try {
        staging.copy(base, n, points.timestamps.get(), points.values.get());
        staged = true;
      } catch (...) {
        thrown = std::current_exception();
      }
      lock.lock();
      if (thrown) {
        if (!fatal) fatal = thrown;
        stopping.store(true, std::memory_order_relaxed);
        opened.notify_all();
      }
    }
    if (--copying == 0) wake.notify_all();
    return staged;
  };

  auto work = [&] {
    StagedPoints points;
    while (!stopping.load(std::memory_order_relaxed)) {
      const std::size_t r = next_run.fetch_add(1, std::memory_order_relaxed);
      if (r >= n_runs || runs[r] > lowest_failure.load(std::memory_order_relaxed))
        break;
      if (!stage_run(r, points)) break;
      const auto base = static_cast<std::size_t>(offsets[runs[r]]);
      for (std::size_t k = runs[r]; k < runs[r + 1]; ++k) {
        if (stopping.load(std::memory_order_relaxed) ||
            k > lowest_failure.load(std::memory_order_relaxed))
          return;
        try {
          task(k, points.series(offsets, base, k), interrupt);
          finished.fetch_add(1, std::memory_order_relaxed);
        } catch (const Stopped&) {
          return;  // the batch is stopping: the series is abandoned, not failed
        } catch (...) {
          const std::lock_guard lock(mutex);
          if (k < lowest_failure.load(std::memory_order_relaxed)) {
            failure = std::current_exception();
            lowest_failure.store(k, std::memory_order_relaxed);
          }
          return;  // the rest of this run comes after the failure
        }
      }
    }
  };

  // A window: open while any worker copies or waits to copy.
  auto serve = [&](std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::exception_ptr thrown;
    try {
      in_window(staging, [&] {
        std::unique_lock held(mutex);
        open = true;
        opened.notify_all();
        wake.wait(held, [&] { return copying == 0; });
        open = false;
      });
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    if (thrown) {
      if (!fatal) fatal = thrown;
      stopping.store(true, std::memory_order_relaxed);
      opened.notify_all();
    }
  };
  const Service service{mutex, wake, [&] { return copying != 0; }, serve};

  const bool stopped = run_threads(n_threads, work, poll, finished, stopping, &service,
                                   [&] { opened.notify_all(); });
  if (fatal) std::rethrow_exception(fatal);
  if (stopped) throw Stopped();
  if (failure) rethrow_series_failure(lowest_failure.load(), failure);
}

}  // namespace

void run_staged(std::span<const std::int64_t> offsets, std::size_t n_points,
                unsigned workers, const Staging& staging, const Poll& poll,
                std::size_t chunk_points, const StagedTask& task) {
  check_workers(workers);
  check_offsets(offsets, n_points);
  if (offsets.size() == 1) return;
  const std::vector<std::size_t> runs = plan_runs(offsets, chunk_points);
  // A worker takes whole runs: more threads than runs would only wait.
  const auto n_threads =
      static_cast<unsigned>(std::min<std::size_t>(workers, runs.size() - 1));
  if (n_threads == 1) {
    run_on_calling_thread(offsets, runs, staging, poll, task);
  } else {
    run_on_workers(offsets, runs, n_threads, staging, poll, task);
  }
}

}  // namespace quorvel::batch
