// quorvel._batch: the batch entry points of the package, over the pure C++
// runner (runner.hpp) and its jobs (batch.hpp). Each call releases the GIL for
// the whole batch; the workers read only storage the call owns, which they
// fill from the caller's arrays while the GIL is held (by the calling thread,
// for all of them at once), so no Python thread can change or free what they
// read. Results are new arrays that own the
// runner's storage, handed over without a copy.
#include <Python.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "batch.hpp"
#include "quorvel/format2.hpp"

namespace py = pybind11;
namespace batch = quorvel::batch;

namespace {

constexpr int kArrayFlags = py::array::c_style | py::array::forcecast;

template <typename T>
using InputArray = py::array_t<T, kArrayFlags>;

template <typename T>
std::vector<T> owned_copy(const InputArray<T>& array) {
  const T* data = array.data();
  return std::vector<T>(data, data + array.size());
}

// Where an array's elements are at this moment, looked up with the GIL held.
// Python code runs between two lookups (signal handlers, the progress
// callback, other threads), and may have resized or retyped the array in
// place since the call began: its buffer is looked up again each time, and
// the elements it holds now are counted from its bytes.
template <typename T>
struct Located {
  const char* data = nullptr;
  std::size_t elements = 0;
  bool contiguous = false;
};

template <typename T>
Located<T> locate(const py::array& array) {
  return {static_cast<const char*>(array.data()),
          static_cast<std::size_t>(array.nbytes()) / sizeof(T),
          (array.flags() & py::array::c_style) != 0};
}

// Copies elements [first, first + n) of a located array, checking the range
// against what it held when it was located. Called while the array cannot
// change: with the GIL held by this thread or by the calling thread, which
// waits for the copy.
template <typename T>
void copy_located(const Located<T>& array, std::size_t first, std::size_t n, T* out) {
  if (!array.contiguous || array.elements < first || array.elements - first < n) {
    throw std::invalid_argument("quorvel: an input array changed during the batch");
  }
  std::memcpy(out, array.data + first * sizeof(T), n * sizeof(T));
}

// An input column in chunks, as Arrow keeps a table's columns: element i of
// the column is element i - starts[c] of chunk c.
template <typename T>
class Chunks {
 public:
  explicit Chunks(std::vector<InputArray<T>> chunks) : chunks_(std::move(chunks)) {
    starts_.push_back(0);
    for (const InputArray<T>& chunk : chunks_)
      starts_.push_back(starts_.back() + static_cast<std::size_t>(chunk.size()));
    located_.resize(chunks_.size());
  }

  std::size_t size() const { return starts_.back(); }

  // The chunks joined into storage of the call's own, with the GIL held, a
  // piece at a time: Python's signal handlers run between two pieces, so a
  // Ctrl-C during the copy of 10^8 rows ends it at once.
  std::vector<T> joined() {
    constexpr std::size_t kPiece = std::size_t{1} << 22;
    std::vector<T> all(size());
    for (std::size_t first = 0; first < all.size(); first += kPiece) {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      locate_all();
      copy(first, std::min(kPiece, all.size() - first), all.data() + first);
    }
    return all;
  }

  // Looks up where every chunk is now; with the GIL held, before the copies
  // of one window.
  void locate_all() {
    for (std::size_t c = 0; c < chunks_.size(); ++c)
      located_[c] = locate<T>(chunks_[c]);
  }

  // Copies elements [first, first + n), n > 0 and first + n <= size(), from
  // the chunks where locate_all last found them (see copy_located). Several
  // threads may copy at the same time.
  void copy(std::size_t first, std::size_t n, T* out) const {
    // The last chunk that starts at or before `first`: the one that holds it.
    auto c = static_cast<std::size_t>(
        std::upper_bound(starts_.begin(), starts_.end(), first) - starts_.begin() - 1);
    while (n > 0) {
      const std::size_t count = std::min(n, starts_[c + 1] - first);
      if (count > 0) copy_located(located_[c], first - starts_[c], count, out);
      out += count;
      first += count;
      n -= count;
      ++c;
    }
  }

 private:
  std::vector<InputArray<T>> chunks_;
  std::vector<std::size_t> starts_;
  std::vector<Located<T>> located_;
};

// A one-dimensional array that takes over the vector's storage.
template <typename T, typename Allocator>
py::array_t<T> adopt(std::vector<T, Allocator>&& elements) {
  using Vector = std::vector<T, Allocator>;
  auto owned = std::make_unique<Vector>(std::move(elements));
  const auto size = static_cast<py::ssize_t>(owned->size());
  T* data = owned->data();
  py::capsule owner(owned.get(),
                    [](void* vector) { delete static_cast<Vector*>(vector); });
  owned.release();
  return py::array_t<T>(size, data, owner);
}

// Runs a batch without the GIL. The calling thread takes the GIL back at
// every poll to let Python run its signal handlers and to call `progress`
// (if not None) with the number of series done; if either raises (Ctrl-C
// raises KeyboardInterrupt), the batch stops (within a series too) and that
// exception is raised here. A failing series raises the core's exception
// type (ValueError or RuntimeError) with its message and the series' index in
// the attribute `series_index`.
using Progress = std::optional<std::function<void(std::size_t)>>;

// Raises a failing series' error as the core's exception type (ValueError or
// RuntimeError), its index in the attribute `series_index`.
[[noreturn]] void raise_series_error(const batch::SeriesError& error) {
  py::object type = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
  try {
    error.rethrow_cause();
  } catch (const std::invalid_argument&) {
    type = py::reinterpret_borrow<py::object>(PyExc_ValueError);
  } catch (...) {
  }
  py::object exception = type(error.what());
  exception.attr("series_index") = py::int_(error.series());
  PyErr_SetObject(type.ptr(), exception.ptr());
  throw py::error_already_set();
}

// Whether this is the main thread of the main interpreter, the only one on
// which Python runs signal handlers. With the GIL held.
bool on_main_thread() {
  if (PyThreadState_Get()->interp != PyInterpreterState_Main()) return false;
  const py::object main = py::module_::import("threading").attr("main_thread")();
  return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

template <typename Run>
auto run_released(const Progress& progress, Run&& run) {
  std::optional<py::error_already_set> raised;
  // Elsewhere than on the main thread signal handlers never run, so without
  // a progress callback there is nothing to poll for: the batch then never
  // takes the GIL back (a Dask worker's many task threads would each wait
  // for it every poll interval, their work stopped meanwhile).
  const bool polled = progress.has_value() || on_main_thread();
  batch::Poll poll = [&raised, &progress](std::size_t done) {
    const py::gil_scoped_acquire gil;
    try {
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (progress) (*progress)(done);
    } catch (py::error_already_set& error) {
      raised.emplace(std::move(error));
      return true;
    }
    return false;
  };
  try {
    const py::gil_scoped_release released;
    return run(polled ? poll : batch::Poll{});
  } catch (const batch::Stopped&) {
    if (raised) throw std::move(*raised);
    throw;
  } catch (const batch::SeriesError& error) {
    raise_series_error(error);
  }
}

// The seven statistics by name, each an array with one element per series.
using StatsArrays = py::typing::Dict<py::str, py::array>;

StatsArrays stats_arrays(const std::vector<quorvel::CompressStats>& stats) {
  const auto count = static_cast<py::ssize_t>(stats.size());
  py::array_t<std::int64_t> n_input(count), n_kept(count), bytes_raw(count),
      bytes_compressed(count), quant_bits(count);
  py::array_t<double> ratio(count), max_error(count);
  std::int64_t* n_input_out = n_input.mutable_data();
  std::int64_t* n_kept_out = n_kept.mutable_data();
  std::int64_t* bytes_raw_out = bytes_raw.mutable_data();
  std::int64_t* bytes_compressed_out = bytes_compressed.mutable_data();
  std::int64_t* quant_bits_out = quant_bits.mutable_data();
  double* ratio_out = ratio.mutable_data();
  double* max_error_out = max_error.mutable_data();
  // The counts are at most 2^32 - 1 points and 16 bytes per point, so they
  // fit in int64.
  for (std::size_t k = 0; k < stats.size(); ++k) {
    n_input_out[k] = static_cast<std::int64_t>(stats[k].n_input);
    n_kept_out[k] = static_cast<std::int64_t>(stats[k].n_kept);
    bytes_raw_out[k] = static_cast<std::int64_t>(stats[k].bytes_raw);
    bytes_compressed_out[k] = static_cast<std::int64_t>(stats[k].bytes_compressed);
    quant_bits_out[k] = stats[k].quant_bits;
    ratio_out[k] = stats[k].ratio;
    max_error_out[k] = stats[k].max_error;
  }
  StatsArrays d;
  d["n_input"] = n_input;
  d["n_kept"] = n_kept;
  d["bytes_raw"] = bytes_raw;
  d["bytes_compressed"] = bytes_compressed;
  d["ratio"] = ratio;
  d["max_error"] = max_error;
  d["quant_bits"] = quant_bits;
  return d;
}

using CompressResult =
    std::tuple<py::array_t<std::uint8_t>, py::array_t<std::int64_t>, StatsArrays>;

// The input is staged: each run of series is copied from the caller's arrays
// into storage of the batch's own before it is compressed, in windows in
// which the calling thread holds the GIL (and looks the arrays up afresh)
// while the workers that need their next runs copy them, all at the same
// time; the compression runs without the GIL. A Python thread can
// therefore change the arrays only between two windows: each series is
// compressed as it was at one moment. The arrays themselves stay alive: the
// call holds references to them until it returns. Each column may come in
// chunks, as Arrow keeps a table's columns: the points are staged from the
// chunks where they are, without joining them first.
CompressResult compress_chunks(std::vector<InputArray<std::int64_t>> timestamps,
                               std::vector<InputArray<double>> values,
                               const InputArray<std::int64_t>& offsets, int method,
                               std::uint64_t n_out, double epsilon, unsigned workers,
                               const Progress& progress, bool relative,
                               const std::optional<InputArray<double>>& slack,
                               int format, bool own, bool missing) {
  Chunks<std::int64_t> times(std::move(timestamps));
  Chunks<double> vs(std::move(values));
  if (times.size() != vs.size())
    throw std::invalid_argument(
        "quorvel: timestamps and values have different lengths");
  const std::vector<std::int64_t> bounds = owned_copy(offsets);
  const batch::Stage copy = [&times, &vs](std::size_t first, std::size_t n,
                                          std::int64_t* ts_out, double* vs_out) {
    if (n == 0) return;
    times.copy(first, n, ts_out);
    vs.copy(first, n, vs_out);
  };
  const batch::Window window = [&times, &vs](const std::function<void()>& copies) {
    const py::gil_scoped_acquire gil;
    times.locate_all();
    vs.locate_all();
    copies();
  };
  // Arrays no other code can reach are located once and copied without the
  // GIL, in no window.
  if (own) {
    times.locate_all();
    vs.locate_all();
  }
  const batch::Staging staging{copy, own ? batch::Window{} : window};
  // One slack per series, copied like the offsets.
  const std::vector<double> slacks = slack ? owned_copy(*slack) : std::vector<double>{};
  if (slack && slacks.size() + 1 != bounds.size())
    throw std::invalid_argument("quorvel: slack must have one element per series");
  if (format != 1 && format != 2)
    throw std::invalid_argument("quorvel: format must be 1 or 2");
  if (missing && format != 2)
    throw std::invalid_argument(
        "quorvel: missing values are kept in stream format 2 only");
  const batch::CompressSettings settings{method, n_out,  epsilon, relative,
                                         slacks, format, missing};
  const std::size_t n_points = times.size();
  batch::CompressedBatch result = run_released(progress, [&](const batch::Poll& poll) {
    return batch::compress_staged(bounds, n_points, settings, workers, staging, poll);
  });
  StatsArrays stats = stats_arrays(result.stats);
  return {adopt(std::move(result.data)), adopt(std::move(result.offsets)),
          std::move(stats)};
}

CompressResult compress(const InputArray<std::int64_t>& timestamps,
                        const InputArray<double>& values,
                        const InputArray<std::int64_t>& offsets, int method,
                        std::uint64_t n_out, double epsilon, unsigned workers,
                        const Progress& progress, bool relative,
                        const std::optional<InputArray<double>>& slack, int format,
                        bool missing) {
  return compress_chunks({timestamps}, {values}, offsets, method, n_out, epsilon,
                         workers, progress, relative, slack, format, false, missing);
}

// The keys' runs of equal values: (offsets of the runs if the keys never
// decrease, else none; whether they never decrease). The calling thread holds
// the GIL while `workers` threads read slices of the keys, so no Python code
// can change them meanwhile; unless the caller vouches that no other code can
// reach them (`own`: it read them from a file), when the GIL is released.
std::tuple<py::array_t<std::int64_t>, bool> runs(const InputArray<std::int64_t>& keys,
                                                 unsigned workers, bool own) {
  const std::span<const std::int64_t> all(keys.data(),
                                          static_cast<std::size_t>(keys.size()));
  batch::Runs found;
  if (own) {
    const py::gil_scoped_release released;
    found = batch::find_runs(all, workers);
  } else {
    found = batch::find_runs(all, workers);
  }
  return {adopt(std::move(found.offsets)), found.ascending};
}

using SortResult = std::tuple<py::array_t<std::int64_t>, py::array_t<double>,
                              py::array_t<std::int64_t>, py::array_t<std::int64_t>>;

// The rows sorted by (key, time), stably: (times, values, offsets,
// key_rows), offsets the bounds of the runs of equal keys and key_rows[k] an
// input row of run k's key. The three arrays are copied first, with the GIL
// held; times and values may come in chunks, joined as they are copied.
SortResult sort_rows_chunks(const InputArray<std::int64_t>& keys,
                            std::vector<InputArray<std::int64_t>> times,
                            std::vector<InputArray<double>> values, unsigned workers,
                            const Progress& progress) {
  batch::SortedRows sorted = run_released(
      progress, [&, key_copy = Chunks<std::int64_t>({keys}).joined(),
                 time_copy = Chunks<std::int64_t>(std::move(times)).joined(),
                 value_copy = Chunks<double>(std::move(values)).joined()](
                    const batch::Poll& poll) mutable {
        return batch::sort_rows(std::move(key_copy), std::move(time_copy),
                                std::move(value_copy), workers, poll);
      });
  return {adopt(std::move(sorted.times)), adopt(std::move(sorted.values)),
          adopt(std::move(sorted.offsets)), adopt(std::move(sorted.key_rows))};
}

SortResult sort_rows(const InputArray<std::int64_t>& keys,
                     const InputArray<std::int64_t>& times,
                     const InputArray<double>& values, unsigned workers,
                     const Progress& progress) {
  return sort_rows_chunks(keys, {times}, {values}, workers, progress);
}

// A copy of the array's elements, made over `workers` threads while the
// calling thread holds the GIL, so no Python code can change them meanwhile.
template <typename T>
batch::FilledVector<T> parallel_copy(const InputArray<T>& array, unsigned workers) {
  batch::FilledVector<T> copy(static_cast<std::size_t>(array.size()));
  batch::copy_parallel(array.data(), copy.size() * sizeof(T), copy.data(), workers);
  return copy;
}

// "kept" or "input", as decompress and stream_points take it.
batch::DecodeAt decode_at(const std::string& at) {
  if (at == "kept") return batch::DecodeAt::kept;
  if (at == "input") return batch::DecodeAt::input;
  throw std::invalid_argument("quorvel: at must be \"kept\" or \"input\"");
}

// The streams copied into the batch's storage and checked there over the
// workers, while the calling thread holds the GIL (no Python code can change
// them meanwhile); then decoded without it.
batch::DecodedBatch decode_streams(const InputArray<std::uint8_t>& data,
                                   const InputArray<std::int64_t>& offsets,
                                   unsigned workers, const Progress& progress,
                                   const std::string& at,
                                   std::optional<std::int64_t> start,
                                   std::optional<std::int64_t> end,
                                   const std::vector<std::int64_t>& keys) {
  batch::check_workers(workers);
  const batch::DecodeAt points = decode_at(at);
  const std::vector<std::int64_t> bounds = owned_copy(offsets);
  std::optional<batch::CheckedStreams> streams;
  try {
    streams.emplace(std::span<const std::uint8_t>(
                        data.data(), static_cast<std::size_t>(data.size())),
                    bounds, workers, points);
  } catch (const batch::SeriesError& error) {
    raise_series_error(error);
  }
  return run_released(progress, [&](const batch::Poll& poll) {
    return batch::decode_checked(*streams, workers, poll, start, end, keys);
  });
}

std::tuple<py::array_t<std::int64_t>, py::array_t<double>, py::array_t<std::int64_t>>
decompress(const InputArray<std::uint8_t>& data,
           const InputArray<std::int64_t>& offsets, unsigned workers,
           const Progress& progress, const std::string& at,
           std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  batch::DecodedBatch result =
      decode_streams(data, offsets, workers, progress, at, start, end, {});
  return {adopt(std::move(result.timestamps)), adopt(std::move(result.values)),
          adopt(std::move(result.offsets))};
}

// decompress with each stream's key repeated over its points, filled as the
// points are decoded.
std::tuple<py::array_t<std::int64_t>, py::array_t<double>, py::array_t<std::int64_t>,
           py::array_t<std::int64_t>>
decompress_keyed(const InputArray<std::uint8_t>& data,
                 const InputArray<std::int64_t>& offsets,
                 const InputArray<std::int64_t>& keys, unsigned workers,
                 const Progress& progress, const std::string& at,
                 std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  std::vector<std::int64_t> key_copy = owned_copy(keys);
  if (key_copy.size() + 1 !=
      static_cast<std::size_t>(std::max<py::ssize_t>(offsets.size(), 1)))
    throw std::invalid_argument("quorvel: one key per stream is needed");
  batch::DecodedBatch result =
      decode_streams(data, offsets, workers, progress, at, start, end, key_copy);
  return {adopt(std::move(result.timestamps)), adopt(std::move(result.values)),
          adopt(std::move(result.offsets)), adopt(std::move(result.keys))};
}

// A copy of a byte array into new storage, made over `workers` threads with
// the GIL held: what a batch's result costs at the least, its bytes written
// once into memory of its own (the benchmark's bound of the decoder).
py::array_t<std::uint8_t> copy(const InputArray<std::uint8_t>& data, unsigned workers) {
  batch::check_workers(workers);
  return adopt(parallel_copy(data, workers));
}

// keys[k] repeated over [offsets[k], offsets[k + 1]), filled without the GIL
// from copies of the two arrays.
py::array_t<std::int64_t> repeat(const InputArray<std::int64_t>& keys,
                                 const InputArray<std::int64_t>& offsets,
                                 unsigned workers) {
  const std::vector<std::int64_t> key_copy = owned_copy(keys);
  const std::vector<std::int64_t> bounds = owned_copy(offsets);
  batch::FilledVector<std::int64_t> repeated;
  {
    const py::gil_scoped_release released;
    repeated = batch::repeat_keys(key_copy, bounds, workers);
  }
  return adopt(std::move(repeated));
}

// Text ids as integers (parse_integer_ids): offsets[c] and data[c] are the
// offsets (int32 or int64) and the bytes of chunk c. The calling thread holds
// the GIL while `workers` threads read the chunks, so no Python code can
// change them meanwhile. Returns (the ids as int64 if every one is an
// integer written as such, else None; the row of the first empty id, or -1).
std::tuple<std::optional<py::array_t<std::int64_t>>, std::int64_t> integer_ids(
    const std::vector<py::array>& offsets,
    const std::vector<InputArray<std::uint8_t>>& data, unsigned workers) {
  if (offsets.size() != data.size())
    throw std::invalid_argument(
        "quorvel: one offsets array per chunk of text is needed");
  std::vector<batch::TextChunk> chunks(offsets.size());
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const py::array& bounds = offsets[c];
    const bool narrow = py::isinstance<py::array_t<std::int32_t>>(bounds);
    if ((!narrow && !py::isinstance<py::array_t<std::int64_t>>(bounds)) ||
        bounds.ndim() != 1 || (bounds.flags() & py::array::c_style) == 0)
      throw std::invalid_argument(
          "quorvel: text offsets must be int32 or int64 arrays");
    const auto n = static_cast<std::size_t>(bounds.size());
    if (narrow) {
      chunks[c].narrow = {static_cast<const std::int32_t*>(bounds.data()), n};
    } else {
      chunks[c].wide = {static_cast<const std::int64_t*>(bounds.data()), n};
    }
    chunks[c].data = {data[c].data(), static_cast<std::size_t>(data[c].size())};
  }
  batch::IntegerIds found = batch::parse_integer_ids(chunks, workers);
  std::optional<py::array_t<std::int64_t>> ids;
  if (found.integers) ids = adopt(std::move(found.ids));
  return {ids, found.first_empty};
}

// The curve of every stream at the query times, stream after stream.
py::array_t<double> evaluate(const InputArray<std::uint8_t>& data,
                             const InputArray<std::int64_t>& offsets,
                             const InputArray<std::int64_t>& times, unsigned workers,
                             const Progress& progress) {
  const std::vector<std::uint8_t> bytes = owned_copy(data);
  const std::vector<std::int64_t> bounds = owned_copy(offsets);
  const std::vector<std::int64_t> queries = owned_copy(times);
  std::vector<double> values = run_released(progress, [&](const batch::Poll& poll) {
    return batch::evaluate_batch(bytes, bounds, queries, workers, poll);
  });
  return adopt(std::move(values));
}

// The points each stream's header declares for `at`, read with the GIL held.
py::array_t<std::int64_t> stream_points(const InputArray<std::uint8_t>& data,
                                        const InputArray<std::int64_t>& offsets,
                                        const std::string& at) {
  return adopt(batch::stream_points(
      std::span<const std::uint8_t>(data.data(), static_cast<std::size_t>(data.size())),
      std::span<const std::int64_t>(offsets.data(),
                                    static_cast<std::size_t>(offsets.size())),
      decode_at(at)));
}

// ---- Format 2, for the benchmark (one series per call) --------------------
// Compressing reads the arrays' own buffers with the GIL held, so that no
// other thread can change them meanwhile, and copies nothing; decoding every
// input time writes, without the GIL, into new arrays no other thread can
// see yet. The other calls copy what they read while the GIL is held and
// work on the copy without it.

using Format2Stats = py::typing::Dict<py::str, py::object>;

std::tuple<py::bytes, Format2Stats> compress_format2(
    const InputArray<std::int64_t>& timestamps, const InputArray<double>& values,
    int method, std::uint64_t n_out, double epsilon) {
  quorvel::CompressStats stats;
  const std::vector<std::uint8_t> stream = quorvel::compress_format2(
      std::span(timestamps.data(), static_cast<std::size_t>(timestamps.size())),
      std::span(values.data(), static_cast<std::size_t>(values.size())), method, n_out,
      epsilon, &stats);
  Format2Stats d;
  d["n_input"] = py::int_(stats.n_input);
  d["n_kept"] = py::int_(stats.n_kept);
  d["bytes_raw"] = py::int_(stats.bytes_raw);
  d["bytes_compressed"] = py::int_(stats.bytes_compressed);
  d["ratio"] = py::float_(stats.ratio);
  d["max_error"] = py::float_(stats.max_error);
  d["quant_bits"] = py::int_(stats.quant_bits);
  return {py::bytes(reinterpret_cast<const char*>(stream.data()), stream.size()),
          std::move(d)};
}

std::tuple<py::array_t<std::int64_t>, py::array_t<double>> series_arrays(
    quorvel::Series&& s) {
  return {adopt(std::move(s.timestamps)), adopt(std::move(s.values))};
}

// The points of s with lo <= time <= hi.
quorvel::Series within(quorvel::Series&& s, std::int64_t lo, std::int64_t hi) {
  quorvel::Series inside;
  for (std::size_t i = 0; i < s.timestamps.size(); ++i) {
    if (s.timestamps[i] < lo || s.timestamps[i] > hi) continue;
    inside.timestamps.push_back(s.timestamps[i]);
    inside.values.push_back(s.values[i]);
  }
  return inside;
}

// at="kept" (the curve's points) or "input" (every input time), optionally
// only the points with start <= time <= end: every input time in a range
// decodes only the blocks that overlap it.
std::tuple<py::array_t<std::int64_t>, py::array_t<double>> decompress_format2(
    const py::bytes& data, const std::string& at, std::optional<std::int64_t> start,
    std::optional<std::int64_t> end) {
  const std::string bytes = data;
  if (at != "kept" && at != "input")
    throw std::invalid_argument("quorvel: at= takes \"kept\" or \"input\"");
  const std::int64_t lo = start.value_or(std::numeric_limits<std::int64_t>::min());
  const std::int64_t hi = end.value_or(std::numeric_limits<std::int64_t>::max());
  if (at == "input" && !start && !end) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const quorvel::Format2Shape shape = quorvel::check_format2(p, bytes.size());
    if (shape.every_time) {
      const auto n = static_cast<py::ssize_t>(shape.n_input);
      py::array_t<std::int64_t> times(n);
      py::array_t<double> values(n);
      std::int64_t* t = times.mutable_data();
      double* v = values.mutable_data();
      {
        const py::gil_scoped_release released;
        quorvel::decode_format2_input_into(p, bytes.size(), t, v);
      }
      return {std::move(times), std::move(values)};
    }
  }
  quorvel::Series s;
  {
    const py::gil_scoped_release released;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    if (at == "input") {
      s = start || end ? (quorvel::check_format2(p, n).every_time
                              ? quorvel::decode_format2_range(p, n, lo, hi)
                              : quorvel::decode_format2_input(p, n))  // refuses
                       : quorvel::decode_format2_input(p, n);
    } else {
      s = quorvel::decode_format2_kept(p, n);
      if (start || end) s = within(std::move(s), lo, hi);
    }
  }
  return series_arrays(std::move(s));
}

// The curve's values at the query times.
py::array_t<double> evaluate_format2(const py::bytes& data,
                                     const InputArray<std::int64_t>& times) {
  const std::string bytes = data;
  const std::vector<std::int64_t> queries = owned_copy(times);
  std::vector<double> out;
  {
    const py::gil_scoped_release released;
    out = quorvel::evaluate_format2(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size(), queries);
  }
  return adopt(std::move(out));
}

}  // namespace

PYBIND11_MODULE(_batch, m) {
  m.doc() = "Batch entry points of quorvel: many series at once, without the GIL.";
  m.attr("METHOD_RDP") = quorvel::kMethodRdp;
  m.attr("METHOD_VW") = quorvel::kMethodVw;
  m.attr("METHOD_RDPN") = quorvel::kMethodRdpn;
  m.attr("METHOD_BOUNDED") = quorvel::kMethodBounded;
  m.def("compress", &compress, py::arg("timestamps"), py::arg("values"),
        py::arg("offsets"), py::arg("method"), py::arg("n_out"), py::arg("epsilon"),
        py::arg("workers"), py::arg("progress") = py::none(),
        py::arg("relative") = false, py::arg("slack") = py::none(),
        py::arg("format") = 1, py::arg("missing") = false,
        "Compress series k = [offsets[k], offsets[k+1]) of the concatenated arrays. "
        "Returns (data, stream_offsets, stats): the streams concatenated, their "
        "offsets, and the seven statistics as arrays. progress(done) is called "
        "from the calling thread now and then. With relative=True each series' "
        "tolerance is epsilon times the spread of its values, rounded down. For "
        "the bounded method, slack[k] is how far series k's values as given may "
        "lie from these doubles: the bound holds for the values as given. format "
        "is the stream format written: 1 (_quorvel's) or 2. With missing=True "
        "(format 2) NaN values stay missing at their times instead of being "
        "refused.");
  m.def("compress_chunks", &compress_chunks, py::arg("timestamps"), py::arg("values"),
        py::arg("offsets"), py::arg("method"), py::arg("n_out"), py::arg("epsilon"),
        py::arg("workers"), py::arg("progress") = py::none(),
        py::arg("relative") = false, py::arg("slack") = py::none(),
        py::arg("format") = 1, py::arg("own") = false, py::arg("missing") = false,
        "compress over columns in chunks: timestamps and values are lists of "
        "arrays, each column the concatenation of its chunks (which need not "
        "match the other's). The chunks are not joined first. With own=True the "
        "caller vouches that no other code can reach the arrays (it made them): "
        "they are copied without the GIL.");
  m.def("runs", &runs, py::arg("keys"), py::arg("workers") = 1, py::arg("own") = false,
        "Runs of equal keys. Returns (offsets, ascending): whether the keys never "
        "decrease and, if so, the offsets of their runs (first 0, last len(keys)); "
        "else no offsets. Long keys are read by `workers` threads. With own=True "
        "the caller vouches that no other code can reach the keys: they are read "
        "without the GIL.");
  m.def("sort_rows", &sort_rows, py::arg("keys"), py::arg("times"), py::arg("values"),
        py::arg("workers"), py::arg("progress") = py::none(),
        "Rows sorted by (key, time), stably. Returns (times, values, offsets, "
        "key_rows): offsets bound the runs of equal keys, key_rows[k] is an input "
        "row of run k's key. progress(done) is called from the calling thread now "
        "and then, with the runs of keys sorted by time so far (0 while the rows "
        "are grouped); Ctrl-C or a progress that raises stops the sort.");
  m.def("sort_rows_chunks", &sort_rows_chunks, py::arg("keys"), py::arg("times"),
        py::arg("values"), py::arg("workers"), py::arg("progress") = py::none(),
        "sort_rows over times and values in chunks: lists of arrays, each column "
        "the concatenation of its chunks.");
  m.def("integer_ids", &integer_ids, py::arg("offsets"), py::arg("data"),
        py::arg("workers"),
        "Text ids in chunks (chunk c: offsets[c], int32 or int64, into the bytes "
        "data[c]) as integers. Returns (ids, first_empty): the ids as int64 if "
        "every one is the decimal form of an integer (no sign but '-', no leading "
        "zero), else None; the row of the first empty id, or -1.");
  m.def("copy", &copy, py::arg("data"), py::arg("workers"),
        "A copy of the bytes in new storage, made over `workers` threads.");
  m.def("repeat", &repeat, py::arg("keys"), py::arg("offsets"), py::arg("workers"),
        "keys[k] repeated over [offsets[k], offsets[k+1]): one element per place, "
        "filled over `workers` threads.");
  m.def("decompress", &decompress, py::arg("data"), py::arg("offsets"),
        py::arg("workers"), py::arg("progress") = py::none(), py::arg("at") = "kept",
        py::arg("start") = py::none(), py::arg("end") = py::none(),
        "Decode stream k = data[offsets[k]:offsets[k+1]] (format 1 or 2). Returns "
        "(timestamps, values, point_offsets). at=\"kept\": the curve's points; "
        "\"input\": every input time with the curve's value there (format-2 streams "
        "made with a bound). With start or end, only the points in [start, end].");
  m.def("decompress_keyed", &decompress_keyed, py::arg("data"), py::arg("offsets"),
        py::arg("keys"), py::arg("workers"), py::arg("progress") = py::none(),
        py::arg("at") = "kept", py::arg("start") = py::none(),
        py::arg("end") = py::none(),
        "decompress, with keys[k] repeated over stream k's points. Returns "
        "(timestamps, values, point_offsets, point_keys).");
  m.def("evaluate", &evaluate, py::arg("data"), py::arg("offsets"), py::arg("times"),
        py::arg("workers"), py::arg("progress") = py::none(),
        "The curve of every stream at the same times, clamped at its ends: an array "
        "of len(offsets) - 1 rows of len(times) values, row after row.");
  m.def("stream_points", &stream_points, py::arg("data"), py::arg("offsets"),
        py::arg("at") = "kept",
        "The points each stream's header declares for at (0 where it cannot be "
        "read).");

  // ---- Format 2, for the benchmark ----------------------------------------
  m.def("compress_format2", &compress_format2, py::arg("timestamps"), py::arg("values"),
        py::arg("method"), py::arg("n_out"), py::arg("epsilon"),
        "Compress one series into a format-2 stream. Returns (stream, stats): the "
        "bytes and the seven statistics. method and n_out as for compress; epsilon "
        "is RDP's tolerance or the bounded method's bound E.");
  m.def("decompress_format2", &decompress_format2, py::arg("data"),
        py::arg("at") = "kept", py::arg("start") = py::none(),
        py::arg("end") = py::none(),
        "Decode a format-2 stream: at=\"kept\" the curve's points, at=\"input\" every "
        "input time with the curve's value there (bounded streams). With start= or "
        "end=, only the points in [start, end], decoding only the blocks that "
        "overlap it. Returns (timestamps, values).");
  m.def("evaluate_format2", &evaluate_format2, py::arg("data"), py::arg("times"),
        "The curve of a format-2 stream at the given times, clamped at its ends.");
}
