// The batch runner: a fixed pool of threads per call, each taking the next
// piece of work (a run of series to compress, a stream to decode) from a shared
// counter, so one long series holds up only its own thread. Results go to
// slots indexed by series and are merged in series order once every thread has
// finished.
#include "batch.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>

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

// Runs `work` on n_threads threads and waits for all of them. Meanwhile the
// calling thread runs poll(finished) every kPollInterval, unless there is no
// poll or `stop` is set; a poll that returns true sets `stop`. If a thread
// cannot start or a poll throws, `stop` is set, the threads that run are
// joined, and the exception goes on. Returns whether a poll asked to stop.
bool run_threads(unsigned n_threads, const std::function<void()>& work,
                 const Poll& poll, const std::atomic<std::size_t>& finished,
                 std::atomic<bool>& stop) {
  std::mutex mutex;
  std::condition_variable done;
  unsigned running = n_threads;
  auto body = [&] {
    work();
    const std::lock_guard lock(mutex);
    --running;
    done.notify_one();
  };
  bool stopped = false;
  std::vector<std::thread> threads;
  threads.reserve(n_threads);
  try {
    for (unsigned t = 0; t < n_threads; ++t) threads.emplace_back(body);
    std::unique_lock lock(mutex);
    while (!done.wait_for(lock, kPollInterval, [&] { return running == 0; })) {
      if (!poll || stop.load(std::memory_order_relaxed)) continue;
      lock.unlock();
      const bool stop_now = poll(finished.load(std::memory_order_relaxed));
      lock.lock();
      if (stop_now) {
        stopped = true;
        stop.store(true, std::memory_order_relaxed);
      }
    }
  } catch (...) {
    stop.store(true, std::memory_order_relaxed);
    for (std::thread& thread : threads) thread.join();
    throw;
  }
  for (std::thread& thread : threads) thread.join();
  return stopped;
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

void check_workers(unsigned workers) {
  if (workers == 0) throw std::invalid_argument("quorvel: workers must be at least 1");
}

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

  // Compresses series k of the batch, staged here from point `base` on.
  std::vector<std::uint8_t> compress(std::span<const std::int64_t> offsets,
                                     std::size_t base, std::size_t k,
                                     const CompressSettings& settings,
                                     CompressStats& stats,
                                     const InterruptHook& interrupt) const {
    const auto begin = static_cast<std::size_t>(offsets[k]) - base;
    const auto size = static_cast<std::size_t>(offsets[k + 1] - offsets[k]);
    const std::span<const double> series_values(values.get() + begin, size);
    return compress_series(
        std::span<const std::int64_t>(timestamps.get() + begin, size), series_values,
        settings.method, settings.n_out, &stats,
        series_epsilon(settings, series_values), interrupt);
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
  // Runs are long in the tables this serves (a series' rows each), so the
  // keys are first compared a block at a time, without a branch per key: a
  // block with no change of key is passed over whole (the loop vectorises).
  constexpr std::size_t kBlock = 64;
  const std::size_t n = keys.size();
  Runs runs;
  runs.offsets.push_back(0);
  std::size_t i = 1;
  while (i < n) {
    const std::size_t end = std::min(n, i + kBlock);
    std::uint64_t changed = 0;
    for (std::size_t j = i; j < end; ++j)
      changed |= static_cast<std::uint64_t>(keys[j] ^ keys[j - 1]);
    if (changed == 0) {
      i = end;
      continue;
    }
    for (; i < end; ++i) {
      if (keys[i] == keys[i - 1]) continue;
      if (keys[i] < keys[i - 1]) {
        // Rows out of order are sorted before their runs are needed.
        runs.ascending = false;
        runs.offsets.clear();
        return runs;
      }
      runs.offsets.push_back(static_cast<std::int64_t>(i));
    }
  }
  if (n != 0) runs.offsets.push_back(static_cast<std::int64_t>(n));
  return runs;
}

namespace {

// A point of one key's rows and its place among them, ordered by time and
// then by place, so that rows of one time keep their input order.
struct RowPoint {
  std::int64_t time;
  std::int64_t row;
  double value;

  friend bool operator<(const RowPoint& a, const RowPoint& b) {
    return a.time != b.time ? a.time < b.time : a.row < b.row;
  }
};

// A row and its key's bits, ordered as unsigned integers.
struct KeyedRow {
  std::uint64_t key;
  std::int64_t row;
};

// The bits of a signed key with the sign bit flipped: unsigned order of the
// results is signed order of the keys.
std::uint64_t ordered_bits(std::int64_t key) {
  return static_cast<std::uint64_t>(key) ^ (std::uint64_t{1} << 63);
}

// Sorts `rows` by bits(row), an unsigned 64-bit key, stably: one counting
// pass per byte of the keys, lowest byte first, skipping the bytes that every
// key shares. `scratch` holds as many records as `rows`.
template <typename Record, typename Bits>
void radix_sort(std::span<Record> rows, std::span<Record> scratch, Bits bits) {
  constexpr int kBytes = 8;
  std::array<std::array<std::size_t, 256>, kBytes> counts{};
  for (const Record& row : rows) {
    const std::uint64_t key = bits(row);
    for (int b = 0; b < kBytes; ++b) ++counts[b][(key >> (8 * b)) & 0xFF];
  }
  std::span<Record> from = rows;
  std::span<Record> to = scratch;
  for (int b = 0; b < kBytes; ++b) {
    std::array<std::size_t, 256>& at = counts[b];
    if (at[(bits(from[0]) >> (8 * b)) & 0xFF] == from.size()) continue;
    std::size_t total = 0;
    for (std::size_t& start : at) {
      const std::size_t count = start;
      start = total;
      total += count;
    }
    for (const Record& row : from) to[at[(bits(row) >> (8 * b)) & 0xFF]++] = row;
    std::swap(from, to);
  }
  if (from.data() != rows.data()) std::copy(from.begin(), from.end(), rows.begin());
}

// One key's points, in input order until sort_by_time sorts them.
struct KeyPoints {
  std::span<std::int64_t> times;
  std::span<double> values;
};

// Sorts one key's points by time, stably. Points in order are left as they
// are, and short runs to std::sort.
void sort_by_time(const KeyPoints& points, std::vector<RowPoint>& scratch) {
  const std::span<std::int64_t> times = points.times;
  if (std::is_sorted(times.begin(), times.end())) return;
  const std::size_t n = times.size();
  scratch.resize(2 * n);
  const std::span<RowPoint> sorted = std::span(scratch).first(n);
  for (std::size_t i = 0; i < n; ++i)
    sorted[i] = {times[i], static_cast<std::int64_t>(i), points.values[i]};
  if (n < 1024) {
    std::sort(sorted.begin(), sorted.end());
  } else {
    radix_sort(sorted, std::span(scratch).subspan(n),
               [](const RowPoint& point) { return ordered_bits(point.time); });
  }
  for (std::size_t i = 0; i < n; ++i) {
    times[i] = sorted[i].time;
    points.values[i] = sorted[i].value;
  }
}

// The input rows, read where they lie.
struct Rows {
  std::span<const std::int64_t> keys;
  std::span<const std::int64_t> times;
  std::span<const double> values;
};

// The rows' points grouped by key (keys ascending, each key's points in input
// order), the bounds of the groups, and an input row of each group's key.
struct Grouped {
  std::vector<std::int64_t> times;
  std::vector<double> values;
  std::vector<std::int64_t> offsets{0};
  std::vector<std::int64_t> key_rows;
};

// The rows grouped by bucket (bucket(i) < n_buckets for row i), buckets
// ascending: a counting sort, two passes over the rows, which keeps each
// bucket's rows in input order.
template <typename Bucket>
Grouped group_by_bucket(const Rows& rows, std::size_t n_buckets, Bucket bucket) {
  const std::size_t n = rows.keys.size();
  std::vector<std::int64_t> next(n_buckets, 0);
  std::vector<std::int64_t> first_row(n_buckets);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = bucket(i);
    if (next[b]++ == 0) first_row[b] = static_cast<std::int64_t>(i);
  }
  Grouped grouped;
  std::int64_t total = 0;
  for (std::size_t b = 0; b < n_buckets; ++b) {
    const std::int64_t count = next[b];
    next[b] = total;
    total += count;
    if (count == 0) continue;
    grouped.offsets.push_back(total);
    grouped.key_rows.push_back(first_row[b]);
  }
  grouped.times.resize(n);
  grouped.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(next[bucket(i)]++);
    grouped.times[at] = rows.times[i];
    grouped.values[at] = rows.values[i];
  }
  return grouped;
}

// Each row's rank of its key among the distinct keys, and their count.
struct KeyRanks {
  std::vector<std::uint32_t> of_row;
  std::size_t distinct = 0;
};

// The keys' ranks, found with a hash table, or nothing if there are more than
// `limit` distinct keys (sorting the rows then costs less than sorting the
// distinct keys would).
std::optional<KeyRanks> ranks_by_hash(std::span<const std::int64_t> keys,
                                      std::size_t limit) {
  constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::int64_t> distinct;             // in order of first appearance
  std::vector<std::uint32_t> place(keys.size());  // each row's key in `distinct`
  int bits = 10;
  std::vector<std::uint32_t> slots(std::size_t{1} << bits, kEmpty);
  // Multiplicative hashing: the product's top bits mix every bit of the key.
  auto slot_of = [&bits](std::int64_t key) {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15u) >> (64 - bits));
  };
  auto insert = [&](std::uint32_t index) {
    std::size_t at = slot_of(distinct[index]);
    while (slots[at] != kEmpty) at = (at + 1) & (slots.size() - 1);
    slots[at] = index;
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::size_t at = slot_of(keys[i]);
    while (slots[at] != kEmpty && distinct[slots[at]] != keys[i])
      at = (at + 1) & (slots.size() - 1);
    if (slots[at] != kEmpty) {
      place[i] = slots[at];
      continue;
    }
    if (distinct.size() == limit) return std::nullopt;
    place[i] = static_cast<std::uint32_t>(distinct.size());
    slots[at] = place[i];
    distinct.push_back(keys[i]);
    // At most half full, so that probes stay short.
    if (2 * distinct.size() > slots.size()) {
      ++bits;
      slots.assign(std::size_t{1} << bits, kEmpty);
      for (std::size_t d = 0; d < distinct.size(); ++d)
        insert(static_cast<std::uint32_t>(d));
    }
  }
  std::vector<std::uint32_t> by_key(distinct.size());
  std::iota(by_key.begin(), by_key.end(), 0u);
  std::sort(by_key.begin(), by_key.end(), [&](std::uint32_t a, std::uint32_t b) {
    return distinct[a] < distinct[b];
  });
  std::vector<std::uint32_t> rank(distinct.size());
  for (std::size_t r = 0; r < by_key.size(); ++r)
    rank[by_key[r]] = static_cast<std::uint32_t>(r);
  for (std::uint32_t& p : place) p = rank[p];
  return KeyRanks{std::move(place), distinct.size()};
}

// The rows grouped by key, keys ascending, the rows of each key in input
// order.
Grouped group_by_key(const Rows& rows) {
  const std::span<const std::int64_t> keys = rows.keys;
  const std::size_t n = keys.size();
  const auto [low, high] = std::minmax_element(keys.begin(), keys.end());
  // In unsigned arithmetic: the distance between two keys may exceed int64.
  const auto lowest = static_cast<std::uint64_t>(*low);
  const std::uint64_t spread = static_cast<std::uint64_t>(*high) - lowest;
  if (spread < n) {
    // Keys close together: one bucket per key value.
    return group_by_bucket(
        rows, static_cast<std::size_t>(spread) + 1, [&keys, lowest](std::size_t i) {
          return static_cast<std::size_t>(static_cast<std::uint64_t>(keys[i]) - lowest);
        });
  }
  // Keys far apart but few of them (such as hashed or serial-number ids):
  // one bucket per distinct key.
  const std::size_t limit = std::min<std::size_t>(n / 8, std::size_t{1} << 31);
  if (const std::optional<KeyRanks> ranks = ranks_by_hash(keys, limit)) {
    return group_by_bucket(rows, ranks->distinct, [&ranks](std::size_t i) {
      return std::size_t{ranks->of_row[i]};
    });
  }
  // Many keys far apart: (key, row) pairs radix sorted, which keeps each
  // key's rows in input order.
  std::vector<KeyedRow> keyed(n);
  for (std::size_t i = 0; i < n; ++i)
    keyed[i] = {ordered_bits(keys[i]), static_cast<std::int64_t>(i)};
  {
    std::vector<KeyedRow> scratch(n);
    radix_sort(std::span(keyed), std::span(scratch),
               [](const KeyedRow& row) { return row.key; });
  }
  Grouped grouped;
  grouped.times.resize(n);
  grouped.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = static_cast<std::size_t>(keyed[i].row);
    grouped.times[i] = rows.times[row];
    grouped.values[i] = rows.values[row];
    if (i == 0 || keyed[i].key != keyed[i - 1].key) {
      if (i > 0) grouped.offsets.push_back(static_cast<std::int64_t>(i));
      grouped.key_rows.push_back(keyed[i].row);
    }
  }
  grouped.offsets.push_back(static_cast<std::int64_t>(n));
  return grouped;
}

}  // namespace

SortedRows sort_rows(std::vector<std::int64_t> keys, std::vector<std::int64_t> times,
                     std::vector<double> values, unsigned workers, const Poll& poll) {
  check_workers(workers);
  if (keys.size() != times.size() || keys.size() != values.size())
    throw std::invalid_argument(
        "quorvel: keys, times and values have different lengths");
  if (keys.empty()) return {{}, {}, {0}, {}};
  // On a worker thread, so that the calling thread polls meanwhile.
  Grouped grouped;
  for_each_series(1, 1, poll, [&](std::size_t) {
    grouped = group_by_key({keys, times, values});
    std::vector<std::int64_t>().swap(keys);
    std::vector<std::int64_t>().swap(times);
    std::vector<double>().swap(values);
  });
  // Runs of whole keys are handed out, so that many small keys cost one
  // handing out per run, not one each.
  const std::vector<std::int64_t>& offsets = grouped.offsets;
  const std::vector<std::size_t> runs = plan_runs(offsets, kChunkPoints);
  for_each_series(runs.size() - 1, workers, poll, [&](std::size_t r) {
    std::vector<RowPoint> scratch;
    for (std::size_t k = runs[r]; k < runs[r + 1]; ++k) {
      const auto first = static_cast<std::size_t>(offsets[k]);
      const auto size = static_cast<std::size_t>(offsets[k + 1]) - first;
      sort_by_time({std::span(grouped.times).subspan(first, size),
                    std::span(grouped.values).subspan(first, size)},
                   scratch);
    }
  });
  return {std::move(grouped.times), std::move(grouped.values),
          std::move(grouped.offsets), std::move(grouped.key_rows)};
}

namespace {

// One thread: the calling thread stages each run and compresses its series
// itself, so no thread waits on another and the points it copied are still in
// its caches. It polls every poll interval, between series and, through the
// core's interrupt hook, within them.
void compress_on_calling_thread(std::span<const std::int64_t> offsets,
                                const std::vector<std::size_t>& runs,
                                const CompressSettings& settings, const Stage& stage,
                                const Poll& poll,
                                std::vector<std::vector<std::uint8_t>>& streams,
                                std::vector<CompressStats>& stats) {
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
  for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
    const auto base = static_cast<std::size_t>(offsets[runs[r]]);
    const auto n = static_cast<std::size_t>(offsets[runs[r + 1]]) - base;
    points.reserve(n);
    stage(base, n, points.timestamps.get(), points.values.get());
    for (std::size_t k = runs[r]; k < runs[r + 1]; ++k) {
      maybe_poll();
      try {
        streams[k] = points.compress(offsets, base, k, settings, stats[k], interrupt);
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
// its own storage and compresses its series, so the points it copied are in
// its own caches; the calling thread only polls. Runs are handed out in
// ascending order, so every series before the lowest failure is done, and
// that failure is the same on every run.
void compress_on_workers(std::span<const std::int64_t> offsets,
                         const std::vector<std::size_t>& runs,
                         const CompressSettings& settings, unsigned n_threads,
                         const Stage& stage, const Poll& poll,
                         std::vector<std::vector<std::uint8_t>>& streams,
                         std::vector<CompressStats>& stats) {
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

  std::mutex mutex;            // guards the two exceptions
  std::exception_ptr failure;  // the core's, for the series lowest_failure
  std::exception_ptr fatal;    // a stage that threw

  auto work = [&] {
    StagingLease lease;
    StagedPoints& points = lease.points();
    while (!stopping.load(std::memory_order_relaxed)) {
      const std::size_t r = next_run.fetch_add(1, std::memory_order_relaxed);
      if (r >= n_runs || runs[r] > lowest_failure.load(std::memory_order_relaxed))
        break;
      const auto base = static_cast<std::size_t>(offsets[runs[r]]);
      const auto n = static_cast<std::size_t>(offsets[runs[r + 1]]) - base;
      try {
        points.reserve(n);
        stage(base, n, points.timestamps.get(), points.values.get());
      } catch (...) {
        const std::lock_guard lock(mutex);
        if (!fatal) fatal = std::current_exception();
        stopping.store(true, std::memory_order_relaxed);
        break;
      }
      for (std::size_t k = runs[r]; k < runs[r + 1]; ++k) {
        if (stopping.load(std::memory_order_relaxed) ||
            k > lowest_failure.load(std::memory_order_relaxed))
          break;
        try {
          streams[k] = points.compress(offsets, base, k, settings, stats[k], interrupt);
          finished.fetch_add(1, std::memory_order_relaxed);
        } catch (const Stopped&) {
          break;  // the batch is stopping: the series is abandoned, not failed
        } catch (...) {
          const std::lock_guard lock(mutex);
          if (k < lowest_failure.load(std::memory_order_relaxed)) {
            failure = std::current_exception();
            lowest_failure.store(k, std::memory_order_relaxed);
          }
          break;  // the rest of this run comes after the failure
        }
      }
    }
  };

  const bool stopped = run_threads(n_threads, work, poll, finished, stopping);
  if (fatal) std::rethrow_exception(fatal);
  if (stopped) throw Stopped();
  if (failure) rethrow_series_failure(lowest_failure.load(), failure);
}

}  // namespace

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
  // A worker takes whole runs: more threads than runs would only wait.
  const auto n_threads =
      static_cast<unsigned>(std::min<std::size_t>(workers, runs.size() - 1));
  std::vector<std::vector<std::uint8_t>> streams(count);
  if (n_threads == 1) {
    compress_on_calling_thread(offsets, runs, settings, stage, poll, streams,
                               batch.stats);
  } else {
    compress_on_workers(offsets, runs, settings, n_threads, stage, poll, streams,
                        batch.stats);
  }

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
