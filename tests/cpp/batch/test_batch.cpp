// The batch runner: every series gives exactly what the core gives for it
// alone, whatever the number of threads; offsets are checked before any
// work; the lowest failing series is reported on every run; a poll can stop
// a batch between series. Built once more under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "pool.hpp"
#include "quorvel/quorvel.hpp"

namespace quorvel::batch {
namespace {

// Concatenated series of the given lengths: irregular steps, random walks.
struct Concatenated {
  std::vector<std::int64_t> timestamps;
  std::vector<double> values;
  // The leading 0 makes series k the half-open range [offsets[k], offsets[k + 1]), so there is one
  // more offset than there are series, and a batch without series still holds the one offset the
  // runner asks for.
  std::vector<std::int64_t> offsets{0};

  // The span points into the vector of the batch, so it holds only until that vector grows or the
  // batch goes away. k must be below offsets.size() - 1, since offsets[k + 1] is read without a
  // check.
  std::span<const std::int64_t> ts(std::size_t k) const {
    return std::span(timestamps).subspan(offsets[k], offsets[k + 1] - offsets[k]);
  }
  std::span<const double> vs(std::size_t k) const {
    return std::span(values).subspan(offsets[k], offsets[k + 1] - offsets[k]);
  }
};

// The seed fixes the data, so a failure can be run again on the same input. Steps are at least 1,
// which keeps the timestamps of a series strictly increasing; a length of 0 gives an empty series,
// as two equal offsets.
Concatenated random_series(const std::vector<std::size_t>& lengths, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::int64_t> step(1, 5000);
  std::normal_distribution<double> move(0.0, 1.0);
  Concatenated batch;
  for (std::size_t length : lengths) {
    // Each series starts again near the same time, so the concatenated timestamps go back where
    // one series meets the next. Work that ran over a boundary would therefore see time decrease.
    // Even 20000 steps of 5000 add only 100,000,000, far from overflowing int64.
    std::int64_t t = 1'700'000'000'000'000'000 + step(random);
    double v = move(random) * 100.0;
    for (std::size_t i = 0; i < length; ++i) {
      batch.timestamps.push_back(t);
      batch.values.push_back(v);
      t += step(random);
      v += move(random);
    }
    // Taken after the points were appended, so this is the end of the series just made and the
    // start of the next one.
    batch.offsets.push_back(static_cast<std::int64_t>(batch.timestamps.size()));
  }
  return batch;
}

// The lengths are scattered but the same on every call: k = 0 gives 1, k = 1 gives 1 + 7919 % 3000
// = 1920, k = 2 gives 839. None is 0, so no series is empty. The count must be at least 1, because
// an element is overwritten below.
std::vector<std::size_t> mixed_lengths(std::size_t count) {
  std::vector<std::size_t> lengths;
  for (std::size_t k = 0; k < count; ++k) lengths.push_back(1 + (k * 7919) % 3000);
  lengths[count / 2] = 20000;  // one long series amid short ones
  return lengths;
}

void expect_stats_equal(const CompressStats& a, const CompressStats& b) {
  EXPECT_EQ(a.n_input, b.n_input);
  EXPECT_EQ(a.n_kept, b.n_kept);
  EXPECT_EQ(a.bytes_raw, b.bytes_raw);
  EXPECT_EQ(a.bytes_compressed, b.bytes_compressed);
  // The floating-point fields are compared exactly too: the batch has to give the very numbers of
  // the core, not near ones. A NaN on both sides would count as a difference.
  EXPECT_EQ(a.ratio, b.ratio);
  EXPECT_EQ(a.max_error, b.max_error);
  EXPECT_EQ(a.quant_bits, b.quant_bits);
}

TEST(CompressBatch, EverySeriesAsTheCoreGivesItAlone) {
  const Concatenated input = random_series(mixed_lengths(120), 1);
  // Each entry is a method, a number of points to keep and an epsilon, the order in which they are
  // handed to compress_series below. Series shorter than the 40 points asked for are among the
  // input, down to a single point.
  const std::vector<CompressSettings> settings = {
      {kMethodRdp, 0, 0.5}, {kMethodVw, 40, 0.0}, {kMethodRdpn, 40, 0.25}};
  for (const CompressSettings& setting : settings) {
    // A chunk of 1 point makes each series a run of its own, since none is empty, while 20000
    // points gather many short series into one run. The bytes may depend on neither the chunk nor
    // the number of workers.
    for (auto [workers, chunk] : {std::pair{1u, kChunkPoints}, std::pair{2u, 1ul},
                                  std::pair{3u, 5000ul}, std::pair{8u, 20000ul}}) {
      SCOPED_TRACE("method " + std::to_string(setting.method) + ", workers " +
                   std::to_string(workers) + ", chunk " + std::to_string(chunk));
      const CompressedBatch batch = compress_batch(
          input.timestamps, input.values, input.offsets, setting, workers, {}, chunk);
      const std::size_t count = input.offsets.size() - 1;
      // These two are assertions rather than expectations because the loop below indexes offsets
      // up to count and stats up to count - 1; with a wrong size it would read out of bounds.
      ASSERT_EQ(batch.offsets.size(), count + 1);
      ASSERT_EQ(batch.stats.size(), count);
      EXPECT_EQ(batch.offsets.front(), 0);
      EXPECT_EQ(static_cast<std::size_t>(batch.offsets.back()), batch.data.size());
      for (std::size_t k = 0; k < count; ++k) {
        CompressStats alone;
        // The expected bytes come from the core called directly on views of the same input, with
        // no staging and no threads, so that a difference can only come from the batch.
        const std::vector<std::uint8_t> expected =
            compress_series(input.ts(k), input.vs(k), setting.method, setting.n_out,
                            &alone, setting.epsilon);
        const std::vector<std::uint8_t> got(batch.data.begin() + batch.offsets[k],
                                            batch.data.begin() + batch.offsets[k + 1]);
        ASSERT_EQ(got, expected) << "series " << k;
        expect_stats_equal(batch.stats[k], alone);
      }
    }
  }
}

TEST(DecompressBatch, EveryStreamAsTheDecoderGivesItAlone) {
  const Concatenated input = random_series(mixed_lengths(90), 2);
  const CompressedBatch compressed = compress_batch(
      input.timestamps, input.values, input.offsets, {kMethodRdp, 0, 0.3}, 2);
  for (unsigned workers : {1u, 2u, 5u}) {
    const DecodedBatch decoded =
        decompress_batch(compressed.data, compressed.offsets, workers);
    const std::size_t count = compressed.offsets.size() - 1;
    ASSERT_EQ(decoded.offsets.size(), count + 1);
    for (std::size_t k = 0; k < count; ++k) {
      // The stream is cut out by the offsets of the compressed batch and decoded by itself. Its
      // length then has to match the decoded offsets, which count points, where the compressed
      // ones count bytes.
      const Series alone =
          decode_stream(compressed.data.data() + compressed.offsets[k],
                        compressed.offsets[k + 1] - compressed.offsets[k]);
      const auto begin = decoded.offsets[k], end = decoded.offsets[k + 1];
      // Asserted before the comparisons, because std::equal with three iterators reads as many
      // decoded points as the reference has and would run past the end of a shorter result.
      ASSERT_EQ(static_cast<std::size_t>(end - begin), alone.timestamps.size());
      EXPECT_TRUE(std::equal(alone.timestamps.begin(), alone.timestamps.end(),
                             decoded.timestamps.begin() + begin));
      EXPECT_TRUE(std::equal(alone.values.begin(), alone.values.end(),
                             decoded.values.begin() + begin));
    }
  }
}

TEST(CompressStaged, StagesEveryPointOnceInRunsOfWholeSeries) {
  const Concatenated input = random_series(mixed_lengths(60), 6);
  const std::size_t n = input.timestamps.size();
  for (unsigned workers : {1u, 3u}) {
    // With three workers the stage may be called from several threads at once, so the counters and
    // the list of runs need a lock. The copies are made before it is taken, since each call writes
    // to storage of its own.
    std::mutex mutex;
    std::vector<int> times_staged(n, 0);
    std::vector<std::size_t> run_starts;
    std::size_t largest = 0;
    const Stage stage = [&](std::size_t first, std::size_t count, std::int64_t* ts,
                            double* vs) {
      std::copy_n(input.timestamps.begin() + first, count, ts);
      std::copy_n(input.values.begin() + first, count, vs);
      const std::lock_guard lock(mutex);
      for (std::size_t i = first; i < first + count; ++i) ++times_staged[i];
      run_starts.push_back(first);
      largest = std::max(largest, count);
    };
    const CompressedBatch batch = compress_staged(
        input.offsets, n, {kMethodRdp, 0, 0.5}, workers, stage, {}, 10000);
    EXPECT_EQ(batch.stats.size(), 60u);
    // A count of 0 would be a point that was never staged, and 2 a point that two runs share.
    // Checking each point shows both that the runs cover the input and that they do not overlap.
    EXPECT_TRUE(std::all_of(times_staged.begin(), times_staged.end(),
                            [](int t) { return t == 1; }));
    for (std::size_t first : run_starts)  // runs begin where series begin
      EXPECT_TRUE(std::binary_search(input.offsets.begin(), input.offsets.end(),
                                     static_cast<std::int64_t>(first)));
    // A run ends with the first series that brings it to 10000 points; the
    // longest series has 20000 points, the others at most 3000.
    EXPECT_LT(largest, 10000u + 20000u);
    EXPECT_GT(run_starts.size(), 5u);
    if (workers == 1) {
      EXPECT_TRUE(std::is_sorted(run_starts.begin(), run_starts.end()));
    }
  }

  // The first run is staged; the next fails to be.
  const Stage fails = [&](std::size_t first, std::size_t count, std::int64_t* ts,
                          double* vs) {
    // The run starting at point 0 is copied and each later one fails. The failure belongs to no
    // series, so bad_alloc must reach the caller as it is and not wrapped in a SeriesError.
    if (first > 0) throw std::bad_alloc();
    std::copy_n(input.timestamps.begin(), count, ts);
    std::copy_n(input.values.begin(), count, vs);
  };
  for (unsigned workers : {1u, 2u})
    EXPECT_THROW(compress_staged(input.offsets, n, {}, workers, fails, {}, 10000),
                 std::bad_alloc);
}

TEST(CompressStaged, CopiesRunOnlyInWindowsThatWorkersShare) {
  const Concatenated input = random_series(mixed_lengths(300), 8);
  const std::size_t n = input.timestamps.size();
  const CompressedBatch expected = compress_batch(
      input.timestamps, input.values, input.offsets, {kMethodRdp, 0, 0.5}, 1);
  for (unsigned workers : {1u, 2u, 6u}) {
    // The window sets the flag on the calling thread while workers read it from their copies, so
    // it must be atomic. A copy that finds it false ran outside a window and is counted in
    // outside, which has to stay 0.
    std::atomic<bool> inside{false};
    std::atomic<int> windows{0}, copies{0}, outside{0};
    const Staging staging{
        [&](std::size_t first, std::size_t count, std::int64_t* ts, double* vs) {
          if (!inside.load()) ++outside;
          ++copies;
          std::copy_n(input.timestamps.begin() + first, count, ts);
          std::copy_n(input.values.begin() + first, count, vs);
        },
        [&](const std::function<void()>& copy_all) {
          ++windows;
          inside = true;
          // Returns once the copies of this round are finished. Clearing the flag afterwards is
          // what exposes a copy still running or starting late, as it would find the flag false.
          copy_all();
          inside = false;
        }};
    const CompressedBatch batch = compress_staged(
        input.offsets, n, {kMethodRdp, 0, 0.5}, workers, staging, {}, 2000);
    EXPECT_EQ(batch.data, expected.data);
    EXPECT_EQ(outside.load(), 0);
    EXPECT_GT(copies.load(), 10);
    // A window is opened for at least one copy, and several workers may share one, so there can be
    // fewer windows than copies but not more.
    EXPECT_LE(windows.load(), copies.load());
  }

  // A window that throws (an input changed) ends the batch with its error.
  const Staging refused{
      [&](std::size_t first, std::size_t count, std::int64_t* ts, double* vs) {
        std::copy_n(input.timestamps.begin() + first, count, ts);
        std::copy_n(input.values.begin() + first, count, vs);
      },
      [](const std::function<void()>&) { throw std::invalid_argument("changed"); }};
  // This window throws without running its copies. With four workers, those still waiting for a
  // window must be released as well, or the call would not come back to rethrow the error.
  for (unsigned workers : {1u, 4u})
    EXPECT_THROW(compress_staged(input.offsets, n, {}, workers, refused, {}, 2000),
                 std::invalid_argument);
}

TEST(CompressStaged, NoMoreThreadsThanRuns) {
  // Sixty series in one run: the calling thread takes it, however many
  // workers are asked for, rather than starting threads that find no run.
  const Concatenated input = random_series(mixed_lengths(60), 7);
  const std::size_t n = input.timestamps.size();
  // Filled without a lock, which is sound only because one run means one call of the stage. A
  // chunk of n points, the whole input, is what puts all sixty series into that run.
  std::vector<std::thread::id> stagers;
  const Stage stage = [&](std::size_t first, std::size_t count, std::int64_t* ts,
                          double* vs) {
    std::copy_n(input.timestamps.begin() + first, count, ts);
    std::copy_n(input.values.begin() + first, count, vs);
    stagers.push_back(std::this_thread::get_id());
  };
  const CompressedBatch batch =
      compress_staged(input.offsets, n, {kMethodRdp, 0, 0.5}, 64, stage, {}, n);
  EXPECT_EQ(batch.stats.size(), 60u);
  ASSERT_EQ(stagers.size(), 1u);
  EXPECT_EQ(stagers[0], std::this_thread::get_id());
}

TEST(FindRuns, OffsetsOfEqualKeysAndWhetherTheyAscend) {
  struct Case {
    std::vector<std::int64_t> keys;
    std::vector<std::int64_t> offsets;
    bool ascending;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::vector<Case> cases = {
      {{}, {0}, true},
      {{7}, {0, 1}, true},
      {{1, 1, 2, 2, 2, 9}, {0, 2, 5, 6}, true},
      // Keys that decrease give no runs: such rows are sorted first.
      {{3, 3, 1, 1}, {}, false},
      {{1, 2, 1}, {}, false},
      {{kMin, 0, std::numeric_limits<std::int64_t>::max()}, {0, 1, 2, 3}, true},
  };
  for (const Case& c : cases) {
    // In the third case the keys 1, 1, 2, 2, 2, 9 change at rows 2 and 5, so the offsets are 0, 2,
    // 5 and the row count 6. No keys at all still give the offset 0 and count as ascending. With a
    // decrease the offsets are empty, even for runs completed before it.
    const Runs runs = find_runs(c.keys);
    EXPECT_EQ(runs.offsets, c.offsets);
    EXPECT_EQ(runs.ascending, c.ascending);
  }
}

// Long runs, whose keys are compared a block at a time: changes of key on
// either side of a block's bounds, a key that differs in its top bit only,
// and a decrease after a long run.
TEST(FindRuns, LongRunsAcrossBlocks) {
  // Writes out each (key, count) pair as count equal keys. Neighbouring pairs need different keys,
  // or their runs would merge and the offsets expected below would not fit.
  const auto repeated = [](std::vector<std::pair<std::int64_t, std::size_t>> runs) {
    std::vector<std::int64_t> keys;
    for (const auto& [key, count] : runs) keys.insert(keys.end(), count, key);
    return keys;
  };
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const Runs runs =
      find_runs(repeated({{kMin, 64}, {0, 1}, {5, 100}, {6, 63}, {7, 1}, {8, 130}}));
  EXPECT_TRUE(runs.ascending);
  // The running sums of the counts: 64, then 64 + 1 = 65, 65 + 100 = 165, 165 + 63 = 228, 228 + 1
  // = 229 and 229 + 130 = 359.
  EXPECT_EQ(runs.offsets, (std::vector<std::int64_t>{0, 64, 65, 165, 228, 229, 359}));

  for (const std::size_t before : {63u, 64u, 65u, 200u}) {
    // The keys rise again to 9 after the fall from 5 to 4. A decrease once seen must not be
    // forgotten, however many ascending keys follow it.
    const Runs falling = find_runs(repeated({{5, before}, {4, 3}, {9, 70}}));
    EXPECT_FALSE(falling.ascending) << before;
    EXPECT_TRUE(falling.offsets.empty()) << before;
  }
}

// What sort_rows must give: the rows stably sorted by (key, time), and the
// sorted keys (each run's key_rows must name a row of its key).
struct Reference {
  // Its key_rows are left unfilled: any row of a run may stand for its key, so the test compares
  // the key found there with run_keys instead of the row number.
  SortedRows sorted;
  std::vector<std::int64_t> run_keys;
};

Reference reference_order(const std::vector<std::int64_t>& keys,
                          const std::vector<std::int64_t>& times,
                          const std::vector<double>& values) {
  std::vector<std::size_t> rows(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) rows[i] = i;
  // Row numbers are sorted instead of the rows, and they start in input order, so rows with equal
  // key and time keep that order. The keys are compared, not subtracted, since the difference of
  // two extreme int64 values would overflow.
  std::stable_sort(rows.begin(), rows.end(), [&](auto a, auto b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : times[a] < times[b];
  });
  Reference reference;
  std::vector<std::int64_t> sorted_keys;
  for (const std::size_t row : rows) {
    reference.sorted.times.push_back(times[row]);
    reference.sorted.values.push_back(values[row]);
    sorted_keys.push_back(keys[row]);
  }
  reference.sorted.offsets = find_runs(sorted_keys).offsets;
  if (reference.sorted.offsets.empty()) reference.sorted.offsets = {0};
  // The last offset is the number of rows and has no key behind it, hence the bound k + 1. Without
  // rows the offsets are just 0 and the loop adds no key.
  for (std::size_t k = 0; k + 1 < reference.sorted.offsets.size(); ++k)
    reference.run_keys.push_back(sorted_keys[reference.sorted.offsets[k]]);
  return reference;
}

TEST(SortRows, StableByKeyThenTimeForDenseAndWideKeys) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::mt19937_64 random(11);
  struct Case {
    std::vector<std::int64_t> keys;
    std::vector<std::int64_t> times;
  };
  std::vector<Case> cases = {
      {{}, {}},
      {{5}, {-1}},
      // The extremes of int64: a spread that does not fit in int64.
      {{kMax, kMin, 0, kMin, kMax}, {3, 2, 1, kMin, kMax}},
      // Dense keys, times tied within a key: the rows keep their order.
      {{2, 1, 2, 1, 2, 1}, {7, 7, 7, 7, 6, 7}},
      // Dense keys about kMin, where key - lowest must not overflow.
      {{kMin + 2, kMin, kMin + 1, kMin}, {1, 2, 3, 1}},
  };
  // Keys close together (counted), far apart but few (ranked through a hash
  // table that grows several times), and far apart and many (radix sorted).
  struct Spread {
    std::uint64_t values;
    std::size_t distinct;
  };
  for (const Spread spread : {Spread{3, 3}, Spread{1000, 1000}, Spread{~0ull, 100},
                              Spread{~0ull, 5000}, Spread{1ull << 62, 50'000}}) {
    std::vector<std::int64_t> distinct_keys;
    for (std::size_t d = 0; d < spread.distinct; ++d)
      // Wrapping in unsigned arithmetic, then read as int64.
      distinct_keys.push_back(
          static_cast<std::int64_t>(random() % spread.values - 500u));
    distinct_keys[0] = kMin;
    Case c;
    for (int i = 0; i < 50'000; ++i) {
      c.keys.push_back(distinct_keys[random() % spread.distinct]);
      // Half the times from a few values, so that many rows tie on (key,
      // time); half from all of int64, negative ones included.
      const std::uint64_t bits = random();
      // Even rows take one of 64 times. With three keys at most, the 25,000 even rows share no
      // more than 192 pairs of key and time, so there are well over a hundred rows per pair on
      // average and an unstable sort would show.
      c.times.push_back(static_cast<std::int64_t>(i % 2 == 0 ? bits % 64 : bits));
    }
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    // Each value names its row, so that the values show where every row went.
    std::vector<double> values;
    // Row numbers below 50,000 are exact as doubles, so comparing the values compares the whole
    // permutation, the order of tied rows included.
    for (std::size_t i = 0; i < c.keys.size(); ++i)
      values.push_back(static_cast<double>(i));
    const Reference expected = reference_order(c.keys, c.times, values);
    for (const unsigned workers : {1u, 3u}) {
      const SortedRows sorted = sort_rows(c.keys, c.times, values, workers);
      EXPECT_EQ(sorted.values, expected.sorted.values) << c.keys.size() << " rows";
      EXPECT_EQ(sorted.times, expected.sorted.times);
      EXPECT_EQ(sorted.offsets, expected.sorted.offsets);
      // Asserted first, because the loop reads run_keys at each index of key_rows.
      ASSERT_EQ(sorted.key_rows.size(), expected.run_keys.size());
      for (std::size_t k = 0; k < sorted.key_rows.size(); ++k)
        EXPECT_EQ(c.keys[sorted.key_rows[k]], expected.run_keys[k]);
    }
  }
  // Columns of different lengths are refused, whether the times or the values are short, and so
  // are 0 workers.
  EXPECT_THROW(sort_rows({1, 2}, {1}, {1.0, 2.0}, 1), std::invalid_argument);
  EXPECT_THROW(sort_rows({1, 2}, {1, 2}, {1.0}, 1), std::invalid_argument);
  EXPECT_THROW(sort_rows({1}, {1}, {1.0}, 0), std::invalid_argument);
}

TEST(SortRows, APollStopsTheSort) {
  // The sort has to last until the first poll, otherwise it would finish and return its rows. Four
  // million rows over just four keys leave long runs whose random times still need sorting.
  std::vector<std::int64_t> keys(4'000'000);
  std::vector<std::int64_t> times(keys.size());
  std::mt19937_64 random(3);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = static_cast<std::int64_t>(random() % 4);
    times[i] = static_cast<std::int64_t>(random());
  }
  const Poll stop_at_once = [](std::size_t) { return true; };
  EXPECT_THROW(
      sort_rows(keys, times, std::vector<double>(keys.size()), 2, stop_at_once),
      Stopped);
}

TEST(Batch, NoSeriesGivesEmptyResults) {
  // One offset of 0 is the smallest valid batch: it starts at 0 and ends at the number of
  // elements, 0. An empty list of offsets is refused instead, as the next test shows.
  const std::vector<std::int64_t> offsets = {0};
  const CompressedBatch compressed = compress_batch({}, {}, offsets, {}, 4);
  EXPECT_TRUE(compressed.data.empty());
  EXPECT_EQ(compressed.offsets, offsets);
  const DecodedBatch decoded = decompress_batch({}, offsets, 4);
  EXPECT_TRUE(decoded.timestamps.empty());
  EXPECT_EQ(decoded.offsets, offsets);
}

TEST(Batch, OffsetsAndArgumentsAreCheckedFirst) {
  const std::vector<std::int64_t> ts = {1, 2, 3, 4};
  const std::vector<double> vs = {1.0, 2.0, 3.0, 4.0};
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::int64_t> offsets;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "quorvel: offsets are empty"},
      {{1, 4}, "quorvel: offsets do not start at 0"},
      {{0, 3, 2, 4}, "quorvel: offsets decrease at index 2"},
      {{0, 2}, "quorvel: last offset is not the number of elements"},
      {{0, 5}, "quorvel: last offset is not the number of elements"},
      {{0, kMax}, "quorvel: last offset is not the number of elements"},
      {{0, kMax, 4}, "quorvel: offsets decrease at index 2"},
      {{0, -1, 4}, "quorvel: offsets decrease at index 1"},
  };
  // The message tells which rule was broken. In {0, 3, 2, 4} the first and last offsets are right,
  // so only the decrease is left to find; {0, -1, 4} shows that starting at 0 and never decreasing
  // also rules out negative offsets.
  for (const Case& c : cases) {
    try {
      compress_batch(ts, vs, c.offsets, {}, 2);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // Four bytes, as many as there are points above, so the same offsets break the same rules. The
    // bytes are no valid stream, yet the error must be the invalid_argument for the offsets, since
    // these are checked before any stream is read.
    const std::vector<std::uint8_t> bytes(4);
    EXPECT_THROW(decompress_batch(bytes, c.offsets, 2), std::invalid_argument);
  }
  const std::vector<std::int64_t> offsets = {0, 4};
  EXPECT_THROW(compress_batch(ts, std::span(vs).first(3), offsets, {}, 1),
               std::invalid_argument);
  EXPECT_THROW(compress_batch(ts, vs, offsets, {}, 0), std::invalid_argument);
}

TEST(Batch, TheLowestFailingSeriesIsReportedOnEveryRun) {
  Concatenated input = random_series(std::vector<std::size_t>(200, 500), 3);
  // Series 40: a NaN; series 150: a repeated timestamp; series 170: empty.
  input.values[input.offsets[40] + 10] = std::nan("");
  input.timestamps[input.offsets[150] + 3] = input.timestamps[input.offsets[150] + 2];
  // With 500 points each, offsets 170 and 171 are now both 85000, so series 170 is empty. Erasing
  // the offset 86000 next makes series 171 reach from 85000 to 86500 and leaves 199 series. Both
  // lie above series 40 and so must not change what is reported.
  input.offsets[171] = input.offsets[170];
  input.offsets.erase(input.offsets.begin() + 172);
  input.offsets.back() = static_cast<std::int64_t>(input.timestamps.size());
  // Threads are scheduled differently each time, and with seven workers a later series may well
  // fail before series 40 is reached. The rounds check that the answer stays the same.
  for (int round = 0; round < 10; ++round) {
    for (unsigned workers : {1u, 2u, 7u}) {
      try {
        compress_batch(input.timestamps, input.values, input.offsets,
                       {kMethodRdp, 0, 1.0}, workers);
        ADD_FAILURE() << "no failure";
      } catch (const SeriesError& error) {
        EXPECT_EQ(error.series(), 40u);
        // The index counts within the series: the NaN is at point 40 * 500 + 10 = 20010 of the
        // batch but is reported as 10.
        EXPECT_STREQ(error.what(), "quorvel: non-finite value at index 10");
        EXPECT_THROW(error.rethrow_cause(), std::invalid_argument);
      }
    }
  }

  // The first three series lie before the spoiled ones, so they compress without error and give
  // sound streams to damage.
  const std::vector<std::int64_t> first_three = {0, 500, 1000, 1500};
  const CompressedBatch good = compress_batch(std::span(input.timestamps).first(1500),
                                              std::span(input.values).first(1500),
                                              first_three, {kMethodRdp, 0, 1.0}, 1);
  std::vector<std::uint8_t> damaged = good.data;
  damaged[good.offsets[2]] = 'X';  // bad magic in series 2
  damaged[good.offsets[1]] = 'Y';  // and in series 1
  for (unsigned workers : {1u, 3u}) {
    try {
      decompress_batch(damaged, good.offsets, workers);
      ADD_FAILURE() << "no failure";
    } catch (const SeriesError& error) {
      EXPECT_EQ(error.series(), 1u);
      EXPECT_STREQ(error.what(), "quorvel: corrupt stream (bad magic)");
      EXPECT_THROW(error.rethrow_cause(), std::runtime_error);
    }
  }
}

TEST(DecompressBatch, KeysRepeatedOverEachStreamsPoints) {
  // Enough streams for many runs of checks and of decoding on 7 workers.
  const Concatenated input = random_series(mixed_lengths(600), 8);
  const CompressedBatch compressed = compress_batch(
      input.timestamps, input.values, input.offsets, {kMethodRdp, 0, 0.3}, 3);
  const std::size_t count = compressed.offsets.size() - 1;
  // One key per stream, all different and of both signs: 0 * 7 - 900 = -900 for the first, -4 for
  // stream 128 and 3 for stream 129. A key taken from the wrong stream is thus noticed.
  std::vector<std::int64_t> keys(count);
  for (std::size_t k = 0; k < count; ++k)
    keys[k] = static_cast<std::int64_t>(k * 7) - 900;
  const DecodedBatch plain = decompress_batch(compressed.data, compressed.offsets, 1);
  EXPECT_TRUE(plain.keys.empty());
  for (unsigned workers : {1u, 7u}) {
    const DecodedBatch decoded =
        decompress_batch(compressed.data, compressed.offsets, workers, {}, {}, keys);
    ASSERT_EQ(decoded.offsets, plain.offsets);
    // The form with four iterators also compares the lengths, so a decoded batch with points
    // missing fails here.
    ASSERT_TRUE(std::equal(decoded.timestamps.begin(), decoded.timestamps.end(),
                           plain.timestamps.begin(), plain.timestamps.end()));
    ASSERT_EQ(decoded.keys.size(), decoded.timestamps.size());
    for (std::size_t k = 0; k < count; ++k)
      for (auto i = decoded.offsets[k]; i < decoded.offsets[k + 1]; ++i)
        ASSERT_EQ(decoded.keys[i], keys[k]) << "stream " << k;
    // The same keys with a time range, which decodes each stream apart.
    const std::int64_t middle = input.timestamps[input.timestamps.size() / 2];
    const DecodedBatch ranged =
        decompress_batch(compressed.data, compressed.offsets, workers, {},
                         {DecodeAt::kept, std::nullopt, middle}, keys);
    ASSERT_EQ(ranged.keys.size(), ranged.timestamps.size());
    for (std::size_t k = 0; k < count; ++k)
      for (auto i = ranged.offsets[k]; i < ranged.offsets[k + 1]; ++i)
        ASSERT_EQ(ranged.keys[i], keys[k]) << "stream " << k;
  }
  // One key short of the number of streams: a batch given keys needs exactly one for each, and is
  // refused otherwise.
  EXPECT_THROW(decompress_batch(compressed.data, compressed.offsets, 2, {}, {},
                                std::span(keys).first(count - 1)),
               std::invalid_argument);
}

TEST(DecompressBatch, TheLowestDamagedStreamOfManyRunsIsReported) {
  const Concatenated input = random_series(std::vector<std::size_t>(1000, 60), 9);
  const CompressedBatch good = compress_batch(input.timestamps, input.values,
                                              input.offsets, {kMethodRdp, 0, 0.0}, 4);
  ASSERT_GT(good.data.size(), std::size_t{64} << 10);  // many runs of checks
  std::vector<std::uint8_t> damaged = good.data;
  // The damage is written out of order and of two kinds. Series 313 is the lowest, so it must win
  // over 650 and 900 even when a worker that took a later run of checks fails first.
  damaged[good.offsets[900]] = 'X';
  damaged[good.offsets[313]] = 'Y';
  damaged[good.offsets[650] + 4] = 9;  // a version no decoder knows
  for (int round = 0; round < 5; ++round) {
    for (unsigned workers : {1u, 3u, 16u}) {
      try {
        decompress_batch(damaged, good.offsets, workers);
        ADD_FAILURE() << "no failure";
      } catch (const SeriesError& error) {
        EXPECT_EQ(error.series(), 313u);
        EXPECT_STREQ(error.what(), "quorvel: corrupt stream (bad magic)");
      }
    }
  }
}

TEST(Pool, ThreadsAreReusedAndCrewsNeverWaitForEachOther) {
  std::atomic<std::size_t> sum{0};
  // No poll is given, so the calling thread works too and six workers need five threads of the
  // pool. The tasks add to sum from several threads, hence the atomic.
  auto batch_of = [&](unsigned workers) {
    for_each_series(64, workers, {}, [&](std::size_t k) { sum += k; });
  };
  batch_of(6);
  const std::size_t after_first = pool_threads();
  EXPECT_GE(after_first, 5u);  // the calling thread is the sixth
  for (int round = 0; round < 200; ++round) batch_of(6);
  EXPECT_EQ(pool_threads(), after_first);
  // The first batch and 200 more each add 0 + 1 + ... + 63 = 2016, in all 405,216. A task skipped
  // or run twice would change the sum.
  EXPECT_EQ(sum.load(), 201u * (64 * 63 / 2));

  // Batches from many threads at once, and batches started from a pool
  // thread while its own batch waits for them, all finish.
  std::vector<std::thread> callers;
  std::atomic<std::size_t> inner{0};
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        // Each outer task starts a batch of its own and waits for it on the thread it occupies. If
        // a batch had to wait for pool threads to become free, these could all be waiting for one
        // another and the test would hang.
        for_each_series(4, 4, {}, [&](std::size_t) {
          for_each_series(3, 3, {}, [&](std::size_t) { ++inner; });
        });
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(inner.load(), 8u * 20 * 4 * 3);
}

TEST(Pool, APassWithoutAPollTakesTheCallingThreadAsAWorker) {
  // With nothing to poll the calling thread works too: with one worker it
  // runs every task itself. With a poll it only polls, the tasks run on a
  // thread of the pool.
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::thread::id> ran;
  // Tasks may run on a thread other than the one that reads the list, so the list is filled under
  // the lock. Reading and clearing it between passes needs none, because for_each_series returns
  // after its tasks are done.
  const std::function<void(std::size_t)> record = [&](std::size_t) {
    const std::lock_guard lock(mutex);
    ran.push_back(std::this_thread::get_id());
  };
  for_each_series(8, 1, {}, record);
  ASSERT_EQ(ran.size(), 8u);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), caller), 8);
  ran.clear();
  for_each_series(
      8, 1, [](std::size_t) { return false; }, record);
  ASSERT_EQ(ran.size(), 8u);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), caller), 0);
}

// Many copies of one series: a batch of about a second of work, cheap to make.
Concatenated repeated_series(std::size_t count, std::size_t length) {
  // The braces make a list holding one length, hence one series of that many points.
  const Concatenated one = random_series({length}, 4);
  Concatenated batch;
  // Reserving first avoids growing the vectors step by step: 3000 series of 10,000 points are 30
  // million points, 240 MB for the timestamps and as much for the values.
  batch.timestamps.reserve(count * length);
  batch.values.reserve(count * length);
  for (std::size_t k = 0; k < count; ++k) {
    batch.timestamps.insert(batch.timestamps.end(), one.timestamps.begin(),
                            one.timestamps.end());
    batch.values.insert(batch.values.end(), one.values.begin(), one.values.end());
    batch.offsets.push_back(static_cast<std::int64_t>(batch.timestamps.size()));
  }
  return batch;
}

TEST(Batch, APollStopsTheBatchBetweenSeries) {
  // Far more work than the 25 ms before the first poll.
  const Concatenated input = repeated_series(3000, 10000);
  for (unsigned workers : {1u, 2u}) {
    int polls = 0;
    std::size_t done_at_stop = 0;
    // The poll runs on the calling thread, so it can write plain local variables without atomics
    // or a lock.
    const Poll stop_at_once = [&](std::size_t done) {
      done_at_stop = done;
      ++polls;
      return true;
    };
    EXPECT_THROW(compress_batch(input.timestamps, input.values, input.offsets,
                                {kMethodVw, 50, 0.0}, workers, stop_at_once),
                 Stopped);
    // Having asked to stop once, the poll must not be called again while the workers finish what
    // they have under way.
    EXPECT_EQ(polls, 1);
    EXPECT_LT(done_at_stop, 3000u);

    // The return type is spelled out because the body returns nothing and would be deduced as
    // void, which does not convert to a Poll. A length_error is neither Stopped nor a SeriesError,
    // so catching it proves that the exception of the poll itself came through.
    const Poll throws = [](std::size_t) -> bool { throw std::length_error("poll"); };
    EXPECT_THROW(compress_batch(input.timestamps, input.values, input.offsets,
                                {kMethodVw, 50, 0.0}, workers, throws),
                 std::length_error);
  }
}

TEST(Batch, APollThatNeverStopsSeesEverySeriesDone) {
  const Concatenated input = random_series(std::vector<std::size_t>(400, 2000), 5);
  std::size_t last_done = 0;
  const Poll watch = [&](std::size_t done) {
    last_done = done;
    return false;
  };
  const CompressedBatch batch = compress_batch(
      input.timestamps, input.values, input.offsets, {kMethodRdp, 0, 0.1}, 2, watch);
  EXPECT_EQ(batch.stats.size(), 400u);
  // Just an upper bound can be checked: the last poll may come before the last series is done, and
  // a batch that ends within the first poll interval leaves last_done at 0. That all 400 series
  // were done is shown by the stats.
  EXPECT_LE(last_done, 400u);
}

}  // namespace
}  // namespace quorvel::batch
