// The _quorvel extension module: its docstring and function table, and the
// call adapters that turn Python arguments into core values and core results
// into Python objects. The adapters add no checks on the data: every judgement
// is the core's, and the core's standard exceptions reach Python through
// pybind11's default translation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "quorvel/quorvel.hpp"

namespace py = pybind11;

namespace {

// Arrays are converted to the element type (numpy's unsafe cast allowed), in
// C order and aligned: numpy copies any other layout (Fortran order, strided
// or reversed views, misaligned buffers) into a row-major array, so the
// elements are read in row-major order of their logical indices whatever the
// caller passed. An array that is already so is used as it is.
constexpr int kArrayFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

template <typename T>
using ReadyArray = py::array_t<T, kArrayFlags>;

// Failures that must reach the caller as they are rather than as a report of
// incompatible arguments: memory running out, an interrupt, an exit.
void raise_if_fatal() {
  if (PyErr_ExceptionMatches(PyExc_MemoryError) ||
      PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
      PyErr_ExceptionMatches(PyExc_SystemExit)) {
    throw py::error_already_set();
  }
}

// Whether `object` is an ndarray of element type T, C-contiguous and aligned.
template <typename T>
bool is_ready(py::handle object) {
  return ReadyArray<T>::check_(object) &&
         (py::detail::array_proxy(object.ptr())->flags &
          py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
}

// numpy's conversion of `object` into a ReadyArray; an empty result when numpy
// refuses the object. Fatal failures are raised instead.
template <typename T>
ReadyArray<T> convert_array(py::handle object) {
  auto result =
      py::reinterpret_steal<ReadyArray<T>>(py::detail::npy_api::get().PyArray_FromAny_(
          object.ptr(), py::dtype::of<T>().release().ptr(), 0, 0,
          py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | kArrayFlags, nullptr));
  if (!result) {
    raise_if_fatal();
    PyErr_Clear();
  }
  return result;
}

// A series array parameter. Conversion keeps only the converted array; its
// elements are looked up when the call runs (`current`), because converting a
// later argument can run Python code (a __float__ or __index__) that resizes
// or retypes this array in place.
template <typename T>
struct SeriesArray {
  py::object array;

  // The array as it is now, in the element type, C order and aligned: the
  // array itself, or, if Python code changed it since its conversion, a new
  // conversion of it.
  ReadyArray<T> current() const {
    if (is_ready<T>(array)) return py::reinterpret_borrow<ReadyArray<T>>(array);
    ReadyArray<T> converted = convert_array<T>(array);
    if (!converted) throw py::type_error("quorvel: array changed during the call");
    return converted;
  }
};

// A number parameter: converted exactly as pybind11 converts T, except that a
// fatal failure (see raise_if_fatal) is raised instead of being cleared.
template <typename T>
struct Number {
  T value;
};

}  // namespace

namespace pybind11::detail {

template <typename T>
struct type_caster<SeriesArray<T>> {
  PYBIND11_TYPE_CASTER(SeriesArray<T>, handle_type_name<ReadyArray<T>>::name);

  bool load(handle src, bool convert) {
    if (is_ready<T>(src)) {
      value.array = reinterpret_borrow<object>(src);
      return true;
    }
    if (!convert) return false;
    ReadyArray<T> converted = convert_array<T>(src);
    if (!converted) return false;
    value.array = std::move(converted);
    return true;
  }
};

template <typename T>
struct type_caster<Number<T>> {
  static_assert(sizeof(long) == 8 && sizeof(T) == 8);
  PYBIND11_TYPE_CASTER(Number<T>, make_caster<T>::name);

  // The steps of pybind11's arithmetic caster: a float is refused for an
  // integer; the number protocols are tried once more through float() or
  // int() when the direct conversion fails.
  bool load(handle src, bool convert) {
    if (!src) return false;
    PyObject* o = src.ptr();
    T converted;
    if constexpr (std::is_floating_point_v<T>) {
      if (!(convert || PyFloat_Check(o) || PyLong_Check(o))) return false;
      converted = PyFloat_AsDouble(o);
    } else {
      if (PyFloat_Check(o) || !(convert || PyLong_Check(o) || PyIndex_Check(o))) {
        return false;
      }
      if constexpr (std::is_unsigned_v<T>) {
        converted = PyLong_AsUnsignedLong(o);
      } else {
        converted = PyLong_AsLong(o);
      }
    }
    if (PyErr_Occurred() != nullptr) {
      raise_if_fatal();
      PyErr_Clear();
      if (!convert || PyNumber_Check(o) == 0) return false;
      auto retry = reinterpret_steal<object>(
          std::is_floating_point_v<T> ? PyNumber_Float(o) : PyNumber_Long(o));
      if (!retry) {
        raise_if_fatal();
        PyErr_Clear();
        return false;
      }
      return load(retry, false);
    }
    value.value = converted;
    return true;
  }
};

}  // namespace pybind11::detail

namespace {

using TimestampArray = SeriesArray<std::int64_t>;
using ValueArray = SeriesArray<double>;
using Tolerance = Number<double>;
using PointBudget = Number<std::uint64_t>;
using Timestamp = Number<std::int64_t>;

// The elements of a converted array as a contiguous run: all of them, whatever
// the number of dimensions (a zero-dimensional array holds one).
template <typename T>
std::span<const T> element_span(const ReadyArray<T>& array) {
  return {array.data(), static_cast<std::size_t>(array.size())};
}

// The series copied into storage the call owns, once every argument has been
// converted. The core then reads nothing that Python code run during the call
// (a signal handler, a garbage collection, another thread while numpy has let
// go of the GIL) could change or free. The sizes are checked before anything
// is copied.
quorvel::Series owned_series(const TimestampArray& timestamps,
                             const ValueArray& values) {
  const ReadyArray<std::int64_t> ts = timestamps.current();
  const ReadyArray<double> vs = values.current();
  const std::span<const std::int64_t> t = element_span(ts);
  const std::span<const double> v = element_span(vs);
  quorvel::check_series_sizes(t.size(), v.size());
  quorvel::Series series;
  series.timestamps.assign(t.begin(), t.end());
  series.values.assign(v.begin(), v.end());
  return series;
}

// Polled by the core's long loops: runs the Python handlers of pending signals
// and ends the call with whatever they raise (KeyboardInterrupt for Ctrl-C).
void check_python_signals(void*) {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// One compression from Python arguments. The copies of the series are
// released when this returns, before any result object is made.
std::vector<std::uint8_t> compress(const TimestampArray& timestamps,
                                   const ValueArray& values, int method,
                                   std::uint64_t n_out, double epsilon,
                                   quorvel::CompressStats* stats) {
  const quorvel::Series series = owned_series(timestamps, values);
  const quorvel::InterruptHook interrupt{check_python_signals, nullptr};
  return quorvel::compress_series(series.timestamps, series.values, method, n_out,
                                  stats, epsilon, interrupt);
}

py::bytes to_bytes(const std::vector<std::uint8_t>& stream) {
  return py::bytes(reinterpret_cast<const char*>(stream.data()), stream.size());
}

py::dict stats_dict(const quorvel::CompressStats& stats) {
  py::dict d;
  d["n_input"] = py::int_(stats.n_input);
  d["n_kept"] = py::int_(stats.n_kept);
  d["bytes_raw"] = py::int_(stats.bytes_raw);
  d["bytes_compressed"] = py::int_(stats.bytes_compressed);
  d["ratio"] = py::float_(stats.ratio);
  d["max_error"] = py::float_(stats.max_error);
  d["quant_bits"] = py::int_(stats.quant_bits);
  return d;
}

// The result of a plain compress function: the stream.
py::bytes stream_only(const TimestampArray& timestamps, const ValueArray& values,
                      int method, std::uint64_t n_out, double epsilon) {
  return to_bytes(compress(timestamps, values, method, n_out, epsilon, nullptr));
}

// The result of a _stats function: the same stream and its statistics.
std::tuple<py::bytes, py::dict> stream_and_stats(const TimestampArray& timestamps,
                                                 const ValueArray& values, int method,
                                                 std::uint64_t n_out, double epsilon) {
  quorvel::CompressStats stats;
  const std::vector<std::uint8_t> stream =
      compress(timestamps, values, method, n_out, epsilon, &stats);
  py::dict d = stats_dict(stats);
  return {to_bytes(stream), std::move(d)};
}

// What a compress function hands the pipeline besides the series and method.
struct Budget {
  std::uint64_t n_out;
  double epsilon;
};

// A module function's name and docstring.
struct Entry {
  const char* name;
  const char* doc;
};

// Defines a method's compress function (the stream) and its _stats twin (the
// stream and its statistics), both taking the two arrays and then the
// method's own parameters, which `budget` turns into the pipeline's n_out and
// epsilon.
template <typename... Params, typename ToBudget, typename... Args>
void def_compress(py::module_& m, Entry plain, Entry with_stats, int method,
                  ToBudget budget, const Args&... params) {
  m.def(
      plain.name,
      [method, budget](const TimestampArray& timestamps, const ValueArray& values,
                       Params... p) {
        const Budget b = budget(p...);
        return stream_only(timestamps, values, method, b.n_out, b.epsilon);
      },
      py::arg("timestamps"), py::arg("values"), params..., plain.doc);
  m.def(
      with_stats.name,
      [method, budget](const TimestampArray& timestamps, const ValueArray& values,
                       Params... p) {
        const Budget b = budget(p...);
        return stream_and_stats(timestamps, values, method, b.n_out, b.epsilon);
      },
      py::arg("timestamps"), py::arg("values"), params..., with_stats.doc);
}

// The stream is checked before numpy is first needed, so a damaged stream is
// reported by its decoder message even without numpy; it is then decoded
// straight into the two new arrays.
std::tuple<py::array_t<std::int64_t>, py::array_t<double>> decompress(
    const py::bytes& data) {
  const std::string_view content = data;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  const quorvel::CheckedStream shape = quorvel::check_stream(bytes, content.size());
  const auto n = static_cast<py::ssize_t>(shape.n_kept);
  py::array_t<std::int64_t> timestamps(n);
  py::array_t<double> values(n);
  quorvel::decode_checked_stream(bytes, shape, timestamps.mutable_data(),
                                 values.mutable_data());
  return {std::move(timestamps), std::move(values)};
}

// The arrays are read where they lie: nothing runs Python code while the core
// reads them.
double interpolate(const TimestampArray& timestamps, const ValueArray& values,
                   Timestamp t) {
  const ReadyArray<std::int64_t> ts = timestamps.current();
  const ReadyArray<double> vs = values.current();
  return quorvel::interpolate_at(element_span(ts), element_span(vs), t.value);
}

// The project's version, from pyproject.toml through the build.
const char* version() { return QUORVEL_VERSION; }

}  // namespace

PYBIND11_MODULE(_quorvel, m) {
  m.doc() =
      "quorvel \u2013 lossy time-series compression (C++ core, pybind11 bindings)";

  // The six compress functions: each method's plain function and its _stats
  // twin, defined together from the method's parameters. RDP passes the point
  // budget 0 and VW the tolerance 0.0.
  def_compress<Tolerance>(
      m, {"compress_rdp", "Compress with RDP. Returns compressed bytes."},
      {"compress_rdp_stats", "Compress with RDP. Returns (bytes, stats_dict)."},
      quorvel::kMethodRdp, [](Tolerance epsilon) { return Budget{0, epsilon.value}; },
      py::arg("epsilon"));
  def_compress<PointBudget>(
      m, {"compress_vw", "Compress with Visvalingam-Whyatt. Returns compressed bytes."},
      {"compress_vw_stats", "Compress with VW. Returns (bytes, stats_dict)."},
      quorvel::kMethodVw, [](PointBudget n_out) { return Budget{n_out.value, 0.0}; },
      py::arg("n_out"));
  def_compress<PointBudget, Tolerance>(
      m,
      {"compress_rdpn",
       "Compress with RDP-N (binary-searched epsilon). Returns compressed bytes."},
      {"compress_rdpn_stats", "Compress with RDP-N. Returns (bytes, stats_dict)."},
      quorvel::kMethodRdpn,
      [](PointBudget n_out, Tolerance epsilon) {
        return Budget{n_out.value, epsilon.value};
      },
      py::arg("n_out"), py::arg("epsilon"));
  m.def("decompress", &decompress, py::arg("data"),
        "Decompress bytes into (timestamps_ns, values) numpy arrays.");
  m.def("interpolate", &interpolate, py::arg("timestamps"), py::arg("values"),
        py::arg("t"),
        "Linear interpolation at timestamp t. Clamps outside data range.");
  m.def("version", &version, "Library version string.");
}
