// The batch runner: threads of the process's pool (pool.hpp) that share out the
// series of a batch, stage their points, poll the caller and stop together.
// The jobs (batch.hpp: compressing, decoding, grouping rows) say what is done
// with each series; the runner says on which thread, in which order and what
// happens on a failure or an interruption. Pure C++ with no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/quorvel.hpp"

namespace quorvel::batch {

// Called on the calling thread while the workers run, every poll interval,
// with the number of series done so far in the current pass (a decoding batch
// makes two passes: checking, then decoding). Returning true asks the batch to
// stop: the workers start no other series, a compression under way ends at the
// core's next interrupt poll (a decoding under way is finished), and the batch
// throws Stopped.
using Poll = std::function<bool(std::size_t done)>;

// The batch was stopped by its poll before every series was done; nothing of
// its results is returned.
class Stopped : public std::runtime_error {
 public:
  Stopped() : std::runtime_error("quorvel: batch stopped") {}
};

// A series of the batch failed. Holds the core's exception for the lowest
// failing series index: every series before it was done and succeeded, so the
// index does not depend on how the threads were scheduled.
class SeriesError : public std::exception {
 public:
  SeriesError(std::size_t series, std::exception_ptr cause, std::string message)
      : series_(series), cause_(std::move(cause)), message_(std::move(message)) {}
  std::size_t series() const { return series_; }
  // Throws the core's exception itself (std::invalid_argument for a series
  // that cannot be compressed, std::runtime_error for a damaged stream).
  [[noreturn]] void rethrow_cause() const { std::rethrow_exception(cause_); }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::size_t series_;
  std::exception_ptr cause_;
  std::string message_;
};

// Throws SeriesError for the core's exception of series k (std::invalid_argument
// or std::runtime_error); any other exception (such as bad_alloc) is rethrown
// as it is.
[[noreturn]] void rethrow_series_failure(std::size_t k,
                                         const std::exception_ptr& failure);

// Refuses 0 workers.
void check_workers(unsigned workers);

// Checks a batch's offsets against the number of elements they index: at
// least one offset, the first 0, the last n_elements, never decreasing.
// Throws std::invalid_argument otherwise.
void check_offsets(std::span<const std::int64_t> offsets, std::size_t n_elements);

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
                     const std::function<void(std::size_t)>& task);

// Splits the series into runs of whole series of at least chunk_points
// points each (the last run may have fewer). Returns the first series of
// every run and, last, the number of series.
std::vector<std::size_t> plan_runs(std::span<const std::int64_t> offsets,
                                   std::size_t chunk_points);

// Copies the points [first, first + count) of the batch's concatenated input
// into `timestamps` and `values`. Called by the thread that works on those
// points: the calling thread when there is one worker, else each worker, for
// one run at a time, inside a window (below) and possibly at the same time as
// other workers.
using Stage = std::function<void(std::size_t first, std::size_t count,
                                 std::int64_t* timestamps, double* values)>;

// Called on the calling thread with the copies of one round of staging:
// runs `copies` once, holding meanwhile whatever keeps the input unchanged
// (the package's module holds the GIL, so that no Python code runs while the
// points are copied). An empty window runs the copies as they are.
using Window = std::function<void(const std::function<void()>& copies)>;

// How a batch stages its input: the copy, and the window every copy runs in.
struct Staging {
  Staging(Stage copy_points, Window copy_window = {})  // NOLINT: a Stage converts
      : copy(std::move(copy_points)), window(std::move(copy_window)) {}
  Stage copy;
  Window window;
};

// The number of points a batch stages at a time (a run of whole series holds
// at least this many, unless the series run out): small enough that a run
// stays in the cache of the core that copied it, large enough that the
// handing out of runs costs nothing.
inline constexpr std::size_t kChunkPoints = std::size_t{1} << 14;

// The points of series k as staged: its timestamps and values.
struct StagedSeries {
  std::span<const std::int64_t> timestamps;
  std::span<const double> values;
};

// Works on one staged series k; `interrupt` is the hook the core polls from
// its long loops, which ends the series with Stopped when the batch stops.
using StagedTask = std::function<void(std::size_t k, const StagedSeries& series,
                                      const InterruptHook& interrupt)>;

// Runs task(k, ...) for every series of the batch (series k is [offsets[k],
// offsets[k + 1]) of n_points staged points) over `workers` threads (at
// least 1; never more than there are runs). Checks the offsets first. Each
// thread takes the next run of whole series (of about chunk_points points),
// stages it into storage of its own and works on its series from there, so
// the points it copied are in its own caches. Copies run only in windows,
// which the calling thread opens: with one worker that is the calling thread,
// which stages a few runs in each window (one at a time when there is no
// window) and polls every poll interval between series and, through the
// interrupt hook, within them. With more, it
// opens a window when a worker asks for one and keeps it open while any
// worker copies or waits to, so that workers copy at the same time, in one
// window, and polls meanwhile. Failures are those of for_each_series: the
// lowest failing series as SeriesError, Stopped if the poll asked to stop; a
// copy or a window that throws ends the batch with its exception.
void run_staged(std::span<const std::int64_t> offsets, std::size_t n_points,
                unsigned workers, const Staging& staging, const Poll& poll,
                std::size_t chunk_points, const StagedTask& task);

}  // namespace quorvel::batch
