// Many series at once, the jobs of the batch runner (runner.hpp): compression
// and decoding of batches of series held as concatenated arrays plus offsets,
// and the grouping of a table's rows into series. Pure C++ with no Python; a
// batch owns nothing of its caller's beyond the spans it is handed for the
// length of one call.
//
// Series k of a batch is the half-open range [offsets[k], offsets[k + 1]) of
// the concatenated arrays. Results come back in series order, whatever thread
// did the work, and each series gives exactly what the core gives for it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorvel/format2.hpp"
#include "quorvel/quorvel.hpp"
#include "runner.hpp"

namespace quorvel::batch {

// What the core's compress_series receives for every series of a batch. With
// relative_bound set, the tolerance a series receives is epsilon times the
// spread of its own values (the largest minus the smallest), rounded down so
// that it never exceeds the exact product: the bounded method's bound as a
// share of each series' range.
//
// For the bounded method, slack[k] (when given, one per series) is how far
// series k's values as the caller holds them may lie from the doubles it
// compresses (an integer beyond 2^53, a decimal, converted): the core gets
// the bound less the slack, rounded down, and the series' max_error is the
// core's plus the slack, rounded up, so that the bound holds for the values
// as given. A bound below the slack is refused as one that cannot be met.
struct CompressSettings {
  int method = kMethodRdp;
  std::uint64_t n_out = 0;
  double epsilon = 0.0;
  bool relative_bound = false;
  std::span<const double> slack = {};
  // The stream format written: 1 (compress_series, _quorvel's bytes) or 2
  // (compress_format2).
  int format = 1;
};

// The tolerance that compress_series receives for a series with these values
// (before any slack).
double series_epsilon(const CompressSettings& settings, std::span<const double> values);

// compress_series for series k of a batch, with its tolerance from
// series_epsilon and its slack applied (see CompressSettings).
std::vector<std::uint8_t> compress_batch_series(const CompressSettings& settings,
                                                std::size_t k,
                                                const StagedSeries& series,
                                                CompressStats& stats,
                                                const InterruptHook& interrupt);

// The streams of a batch, concatenated in series order: stream k is
// data[offsets[k], offsets[k + 1]), and stats[k] are its statistics.
struct CompressedBatch {
  std::vector<std::uint8_t> data;
  std::vector<std::int64_t> offsets;
  std::vector<CompressStats> stats;
};

// The kept points of a batch of streams, concatenated in series order: the
// points of stream k are [offsets[k], offsets[k + 1]).
struct DecodedBatch {
  std::vector<std::int64_t> timestamps;
  std::vector<double> values;
  std::vector<std::int64_t> offsets;
};

// Whether the keys never decrease (every key has one run, in order) and,
// when they never do, the offsets of their runs (first 0, last keys.size());
// keys that decrease somewhere give no offsets.
struct Runs {
  std::vector<std::int64_t> offsets;
  bool ascending = true;
};
Runs find_runs(std::span<const std::int64_t> keys);

// A table's rows grouped into series: the rows sorted by key, then by time,
// stably (rows of one key and one time keep their order). times[i] and
// values[i] are those of the row that goes to place i; offsets bound the runs
// of equal keys in that order (first 0, last times.size()), and
// key_rows[k] is an input row of run k's key.
struct SortedRows {
  std::vector<std::int64_t> times;
  std::vector<double> values;
  std::vector<std::int64_t> offsets;
  std::vector<std::int64_t> key_rows;
};

// Sorts the rows of `keys`, `times` and `values` (of equal lengths; released
// once the rows are grouped) over `workers` threads, polling as the batches
// do (Stopped if the poll asks to stop). Keys within the row count of each
// other are grouped by a counting sort, far apart but few through a hash
// table, many and far apart by a radix sort; then each key's rows are sorted
// by time where they are out of order, several keys at once.
SortedRows sort_rows(std::vector<std::int64_t> keys, std::vector<std::int64_t> times,
                     std::vector<double> values, unsigned workers,
                     const Poll& poll = {});

// Compresses every series of the batch with compress_series(ts, vs,
// settings.method, settings.n_out, &stats, series_epsilon(settings, vs)) over `workers`
// threads (at least 1; never more than there are runs). Checks the offsets
// against n_points before anything else. The input is staged: `stage` copies
// the points of a run of whole series (of about chunk_points points) into
// storage the batch owns, and the thread that staged a run compresses it.
// With one worker that is the calling thread; with more, the calling thread
// only polls.
CompressedBatch compress_staged(std::span<const std::int64_t> offsets,
                                std::size_t n_points, const CompressSettings& settings,
                                unsigned workers, const Stage& stage,
                                const Poll& poll = {},
                                std::size_t chunk_points = kChunkPoints);

// compress_staged over concatenated arrays in memory; also checks that the
// two arrays have the same length.
CompressedBatch compress_batch(std::span<const std::int64_t> timestamps,
                               std::span<const double> values,
                               std::span<const std::int64_t> offsets,
                               const CompressSettings& settings, unsigned workers,
                               const Poll& poll = {},
                               std::size_t chunk_points = kChunkPoints);

// Which points a decoding batch gives of each stream: the curve's points
// (format 1's kept points), or every input time with the curve's value there
// (a format-2 stream made with a bound; any other stream is refused with
// std::invalid_argument, as the series' failure). With `start` or `end`, only
// the points with start <= time <= end; format 2 decodes only the blocks that
// overlap them.
enum class DecodeAt { kept, input };
struct DecodeSettings {
  DecodeAt at = DecodeAt::kept;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
};

// Decodes every stream of the batch (stream k is data[offsets[k],
// offsets[k + 1]), of format 1 or 2, told apart by their version byte):
// checks all of them first, then decodes each straight into its place in the
// concatenated result (with a time range, into storage of its own first).
DecodedBatch decompress_batch(std::span<const std::uint8_t> data,
                              std::span<const std::int64_t> offsets, unsigned workers,
                              const Poll& poll = {},
                              const DecodeSettings& settings = {});

// The curve of every stream of the batch at the same query times, clamped at
// its ends as interpolate_at clamps: values[k * times.size() + j] is stream
// k's curve at times[j].
std::vector<double> evaluate_batch(std::span<const std::uint8_t> data,
                                   std::span<const std::int64_t> offsets,
                                   std::span<const std::int64_t> times,
                                   unsigned workers, const Poll& poll = {});

// The points each stream's header says a decoding at `at` gives (for
// cutting an archive into batches of about equal points): 0 for a stream
// whose header cannot be read, which decoding then names.
std::vector<std::int64_t> stream_points(std::span<const std::uint8_t> data,
                                        std::span<const std::int64_t> offsets,
                                        DecodeAt at);

}  // namespace quorvel::batch
