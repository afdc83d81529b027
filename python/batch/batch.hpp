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
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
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
  // Missing values (NaN) kept at their times (format 2 only), not refused.
  bool keep_missing = false;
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

// Storage of at least `bytes` bytes for large results, freed with
// release_large(): on Linux in huge pages where the system allows them, so
// that the first touch of a large result costs a fault every 2 MiB rather
// than every 4 KiB (the faults were most of the time of a large decode).
void* allocate_large(std::size_t bytes);
void release_large(void* storage) noexcept;

// An allocator whose vectors leave new elements uninitialised on resize():
// for results the workers fill whole, so that they are not first zeroed, and
// their pages first touched, on one thread. Large ones go to allocate_large.
template <typename T>
struct UninitialisedAllocator {
  using value_type = T;
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}  // NOLINT
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T* storage, std::size_t) noexcept { release_large(storage); }
  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const UninitialisedAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using FilledVector = std::vector<T, UninitialisedAllocator<T>>;

// The kept points of a batch of streams, concatenated in series order: the
// points of stream k are [offsets[k], offsets[k + 1]). With keys given, one
// per stream, `keys` holds stream k's key at each of its points.
struct DecodedBatch {
  FilledVector<std::int64_t> timestamps;
  FilledVector<double> values;
  std::vector<std::int64_t> offsets;
  FilledVector<std::int64_t> keys;
};

// Each key repeated over its run: element i of the result is keys[k] for
// offsets[k] <= i < offsets[k + 1] (offsets checked as a batch's are, against
// their own last one), filled over `workers` threads.
FilledVector<std::int64_t> repeat_keys(std::span<const std::int64_t> keys,
                                       std::span<const std::int64_t> offsets,
                                       unsigned workers);

// A chunk of a column of text: id i is data[offsets[i], offsets[i + 1]), the
// offsets 32-bit (`narrow`) or, if `wide` is not empty, 64-bit.
struct TextChunk {
  std::span<const std::int32_t> narrow;
  std::span<const std::int64_t> wide;
  std::span<const std::uint8_t> data;
};

// A column of text ids as integers: `integers` if every id is the decimal
// form of an int64 (an optional '-', digits without a leading zero), and then
// `ids` holds them, in the chunks' order; else `ids` is empty. first_empty is
// the row of the first empty id (an empty CSV cell, a missing id), or -1.
struct IntegerIds {
  FilledVector<std::int64_t> ids;
  bool integers = false;
  std::int64_t first_empty = -1;
};

// Parses the chunks in pieces over `workers` threads, which only read them;
// once an id is no integer, the rest are only looked at for an empty one.
// Checks every chunk's offsets against its text first.
IntegerIds parse_integer_ids(const std::vector<TextChunk>& chunks, unsigned workers);

// Copies `bytes` bytes from `from` to `to` in slices over `workers` threads.
void copy_parallel(const void* from, std::size_t bytes, void* to, unsigned workers);

// Whether the keys never decrease (every key has one run, in order) and,
// when they never do, the offsets of their runs (first 0, last keys.size());
// keys that decrease somewhere give no offsets. Long keys are read in slices
// over `workers` threads (at least 1), which only read them.
struct Runs {
  std::vector<std::int64_t> offsets;
  bool ascending = true;
};
Runs find_runs(std::span<const std::int64_t> keys, unsigned workers = 1);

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
// against n_points before anything else. The input is staged (run_staged):
// `staging` copies the points of a run of whole series (of about
// chunk_points points) into storage the batch owns, in windows of its own,
// and one worker compresses that run from there. With one worker that is the
// calling thread; with more, the calling thread only polls and stages.
CompressedBatch compress_staged(std::span<const std::int64_t> offsets,
                                std::size_t n_points, const CompressSettings& settings,
                                unsigned workers, const Staging& staging,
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

// What checking a stream found: how many points it decodes to, and the
// shape format 1's decoder needs.
struct StreamShape {
  std::size_t points = 0;
  CheckedStream format1;
};

// The streams of a decoding batch (stream k is data[offsets[k], offsets[k +
// 1]), of format 1 or 2, told apart by their version byte), copied into
// storage the batch owns and checked there: format 1's framing whole, format
// 2's header and block index (its blocks are checked as they are decoded).
// The storage is the calling thread's, kept for its next batch, so that a
// caller that decodes batch after batch copies into memory it has touched
// already.
class CheckedStreams {
 public:
  CheckedStreams(std::span<const std::uint8_t> data,
                 std::span<const std::int64_t> offsets, unsigned workers, DecodeAt at);
  ~CheckedStreams();
  CheckedStreams(const CheckedStreams&) = delete;
  CheckedStreams& operator=(const CheckedStreams&) = delete;

  std::size_t count() const { return shapes_.size(); }
  std::span<const std::uint8_t> stream(std::size_t k) const;
  const StreamShape& shape(std::size_t k) const { return shapes_[k]; }
  DecodeAt at() const { return at_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
  std::vector<std::int64_t> offsets_;
  DecodeAt at_;
  std::vector<StreamShape> shapes_;
};

// Decodes checked streams (their points at the `at` they were checked for),
// each straight into its place in the concatenated result, a run of streams
// per worker; with `start` or `end`, only the points with start <= time <=
// end, each stream into storage of its own first. With keys (one per
// stream), the result's `keys` too, filled as each run is decoded.
DecodedBatch decode_checked(const CheckedStreams& streams, unsigned workers,
                            const Poll& poll = {},
                            std::optional<std::int64_t> start = std::nullopt,
                            std::optional<std::int64_t> end = std::nullopt,
                            std::span<const std::int64_t> keys = {});

// CheckedStreams then decode_checked: the copy and the check run over the
// workers (the caller keeps `data` unchanged meanwhile; the package's module
// holds the GIL), the decoding after them. The first stream that fails the
// check (of the lowest index) fails the batch before anything is decoded.
DecodedBatch decompress_batch(std::span<const std::uint8_t> data,
                              std::span<const std::int64_t> offsets, unsigned workers,
                              const Poll& poll = {},
                              const DecodeSettings& settings = {},
                              std::span<const std::int64_t> keys = {});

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
