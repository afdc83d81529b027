// Grouping a table's rows into series: runs of equal keys, and the rows
// sorted by key and then by time on the runner's threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <numeric>
#include <optional>
#include <utility>

#include "batch.hpp"

namespace quorvel::batch {

namespace {

// The runs of keys[begin, end) that start after `begin`: the places where a
// key differs from the one before it, and whether the keys never decrease
// there (the key at begin - 1 included, if any).
Runs runs_within(std::span<const std::int64_t> keys, std::size_t begin,
                 std::size_t end) {
  // Runs are long in the tables this serves (a series' rows each), so the
  // keys are first compared a block at a time, without a branch per key: a
  // block with no change of key is passed over whole (the loop vectorises).
  constexpr std::size_t kBlock = 64;
  Runs runs;
  std::size_t i = std::max<std::size_t>(begin, 1);
  while (i < end) {
    const std::size_t stop = std::min(end, i + kBlock);
    std::uint64_t changed = 0;
    for (std::size_t j = i; j < stop; ++j)
      changed |= static_cast<std::uint64_t>(keys[j] ^ keys[j - 1]);
    if (changed == 0) {
      i = stop;
      continue;
    }
    for (; i < stop; ++i) {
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
  return runs;
}

// Keys per slice when several threads look for runs: enough that a thread's
// start costs nothing beside its scan.
constexpr std::size_t kRunsSlice = std::size_t{1} << 20;

}  // namespace

Runs find_runs(std::span<const std::int64_t> keys, unsigned workers) {
  check_workers(workers);
  const std::size_t n = keys.size();
  const std::size_t slices =
      std::min<std::size_t>(workers, std::max<std::size_t>(1, n / kRunsSlice));
  std::vector<Runs> found(slices);
  for_each_series(slices, workers, {}, [&](std::size_t s) {
    found[s] = runs_within(keys, n * s / slices, n * (s + 1) / slices);
  });
  Runs runs;
  runs.offsets.push_back(0);
  for (const Runs& slice : found) {
    if (!slice.ascending) return {{}, false};
    runs.offsets.insert(runs.offsets.end(), slice.offsets.begin(), slice.offsets.end());
  }
  if (n != 0) runs.offsets.push_back(static_cast<std::int64_t>(n));
  return runs;
}

namespace {

// Rows between two looks at the stop flag in the long passes of grouping:
// a look costs nothing beside them, and comes within a millisecond or so.
constexpr std::size_t kStopCheckRows = std::size_t{1} << 18;

// Throws Stopped at every kStopCheckRows-th row i once `stop` is set, so that
// grouping 10^8 rows ends within milliseconds of a Ctrl-C.
class StopCheck {
 public:
  explicit StopCheck(const std::atomic<bool>* stop = nullptr) : stop_(stop) {}
  void at(std::size_t i) const {
    if (stop_ != nullptr && i % kStopCheckRows == 0 &&
        stop_->load(std::memory_order_relaxed))
      throw Stopped();
  }

 private:
  const std::atomic<bool>* stop_;
};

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
void radix_sort(std::span<Record> rows, std::span<Record> scratch, Bits bits,
                const StopCheck& check = StopCheck()) {
  constexpr int kBytes = 8;
  std::array<std::array<std::size_t, 256>, kBytes> counts{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    check.at(i);
    const std::uint64_t key = bits(rows[i]);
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
    for (std::size_t i = 0; i < from.size(); ++i) {
      check.at(i);
      const Record& row = from[i];
      to[at[(bits(row) >> (8 * b)) & 0xFF]++] = row;
    }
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
void sort_by_time(const KeyPoints& points, std::vector<RowPoint>& scratch,
                  const StopCheck& check) {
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
    radix_sort(
        sorted, std::span(scratch).subspan(n),
        [](const RowPoint& point) { return ordered_bits(point.time); }, check);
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
Grouped group_by_bucket(const Rows& rows, std::size_t n_buckets, Bucket bucket,
                        const StopCheck& check) {
  const std::size_t n = rows.keys.size();
  std::vector<std::int64_t> next(n_buckets, 0);
  std::vector<std::int64_t> first_row(n_buckets);
  for (std::size_t i = 0; i < n; ++i) {
    check.at(i);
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
    check.at(i);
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
                                      std::size_t limit, const StopCheck& check) {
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
    check.at(i);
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
Grouped group_by_key(const Rows& rows, const StopCheck& check) {
  const std::span<const std::int64_t> keys = rows.keys;
  const std::size_t n = keys.size();
  const auto [low, high] = std::minmax_element(keys.begin(), keys.end());
  // In unsigned arithmetic: the distance between two keys may exceed int64.
  const auto lowest = static_cast<std::uint64_t>(*low);
  const std::uint64_t spread = static_cast<std::uint64_t>(*high) - lowest;
  if (spread < n) {
    // Keys close together: one bucket per key value.
    return group_by_bucket(
        rows, static_cast<std::size_t>(spread) + 1,
        [&keys, lowest](std::size_t i) {
          return static_cast<std::size_t>(static_cast<std::uint64_t>(keys[i]) - lowest);
        },
        check);
  }
  // Keys far apart but few of them (such as hashed or serial-number ids):
  // one bucket per distinct key.
  const std::size_t limit = std::min<std::size_t>(n / 8, std::size_t{1} << 31);
  if (const std::optional<KeyRanks> ranks = ranks_by_hash(keys, limit, check)) {
    return group_by_bucket(
        rows, ranks->distinct,
        [&ranks](std::size_t i) { return std::size_t{ranks->of_row[i]}; }, check);
  }
  // Many keys far apart: (key, row) pairs radix sorted, which keeps each
  // key's rows in input order.
  std::vector<KeyedRow> keyed(n);
  for (std::size_t i = 0; i < n; ++i) {
    check.at(i);
    keyed[i] = {ordered_bits(keys[i]), static_cast<std::int64_t>(i)};
  }
  {
    std::vector<KeyedRow> scratch(n);
    radix_sort(
        std::span(keyed), std::span(scratch),
        [](const KeyedRow& row) { return row.key; }, check);
  }
  Grouped grouped;
  grouped.times.resize(n);
  grouped.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    check.at(i);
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
  // On a worker thread, so that the calling thread polls meanwhile; a poll
  // that asks to stop sets the flag that the grouping's passes look at.
  std::atomic<bool> stop{false};
  const Poll watched = [&poll, &stop](std::size_t done) {
    const bool stop_now = poll(done);
    if (stop_now) stop.store(true, std::memory_order_relaxed);
    return stop_now;
  };
  Grouped grouped;
  for_each_series(1, 1, poll ? watched : Poll{}, [&](std::size_t) {
    grouped = group_by_key({keys, times, values}, StopCheck(&stop));
    std::vector<std::int64_t>().swap(keys);
    std::vector<std::int64_t>().swap(times);
    std::vector<double>().swap(values);
  });
  // Runs of whole keys are handed out, so that many small keys cost one
  // handing out per run, not one each.
  const std::vector<std::int64_t>& offsets = grouped.offsets;
  const std::vector<std::size_t> runs = plan_runs(offsets, kChunkPoints);
  for_each_series(
      runs.size() - 1, workers, poll ? watched : Poll{}, [&](std::size_t r) {
        std::vector<RowPoint> scratch;
        for (std::size_t k = runs[r]; k < runs[r + 1]; ++k) {
          const auto first = static_cast<std::size_t>(offsets[k]);
          const auto size = static_cast<std::size_t>(offsets[k + 1]) - first;
          sort_by_time({std::span(grouped.times).subspan(first, size),
                        std::span(grouped.values).subspan(first, size)},
                       scratch, StopCheck(&stop));
        }
      });
  return {std::move(grouped.times), std::move(grouped.values),
          std::move(grouped.offsets), std::move(grouped.key_rows)};
}

}  // namespace quorvel::batch
