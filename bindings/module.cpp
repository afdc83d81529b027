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
#include <vector>

#include "quorvel/quorvel.hpp"

namespace py = pybind11;

namespace {

// Arrays arrive converted to the element type (numpy's unsafe cast allowed),
// in C order and aligned: numpy copies any other layout (Fortran order,
// strided or reversed views, misaligned buffers) into a row-major array, so
// the elements are read in row-major order of their logical indices whatever
// the caller passed. An array that is already so is read where it lies.
constexpr int kArrayFlags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;

template <typename T>
using ReadyArray = py::array_t<T, kArrayFlags>;

// A series array parameter: a ReadyArray, with a quick path for the common
// case of an ndarray that already has the element type and layout, which is
// then taken as it is without asking numpy to convert it.
template <typename T>
struct SeriesArray {
  py::object array;  // keeps the elements alive for the call
  const T* data = nullptr;
  std::size_t size = 0;
};

}  // namespace

namespace pybind11::detail {

template <typename T>
struct type_caster<SeriesArray<T>> {
  PYBIND11_TYPE_CASTER(SeriesArray<T>, handle_type_name<ReadyArray<T>>::name);

  bool load(handle src, bool convert) {
    if (ReadyArray<T>::check_(src) &&
        (array_proxy(src.ptr())->flags & npy_api::NPY_ARRAY_ALIGNED_) != 0) {
      return hold(reinterpret_borrow<ReadyArray<T>>(src));
    }
    make_caster<ReadyArray<T>> converted;
    if (!converted.load(src, convert)) return false;
    return hold(cast_op<ReadyArray<T>&&>(std::move(converted)));
  }

 private:
  bool hold(ReadyArray<T>&& array) {
    value.data = array.data();
    value.size = static_cast<std::size_t>(array.size());
    value.array = std::move(array);
    return true;
  }
};

}  // namespace pybind11::detail

namespace {

using TimestampArray = SeriesArray<std::int64_t>;
using ValueArray = SeriesArray<double>;

// The elements of a converted array as a contiguous run: all of them, whatever
// the number of dimensions (a zero-dimensional array holds one).
template <typename T>
std::span<const T> element_span(const SeriesArray<T>& array) {
  return {array.data, array.size};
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

// The series is read in place from the converted arrays: the GIL is held for
// the whole call, so nothing can change them while the core runs.
py::bytes compress(const TimestampArray& timestamps, const ValueArray& values,
                   int method, std::uint64_t n_out, double epsilon) {
  return to_bytes(quorvel::compress_series(
      element_span(timestamps), element_span(values), method, n_out, nullptr, epsilon));
}

std::tuple<py::bytes, py::dict> compress_with_stats(const TimestampArray& timestamps,
                                                    const ValueArray& values,
                                                    int method, std::uint64_t n_out,
                                                    double epsilon) {
  quorvel::CompressStats stats;
  const std::vector<std::uint8_t> stream = quorvel::compress_series(
      element_span(timestamps), element_span(values), method, n_out, &stats, epsilon);
  py::dict d = stats_dict(stats);
  return {to_bytes(stream), std::move(d)};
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

double interpolate(const TimestampArray& timestamps, const ValueArray& values,
                   std::int64_t t) {
  return quorvel::interpolate_at(element_span(timestamps), element_span(values), t);
}

const char* version() { return "0.2.0"; }

}  // namespace

PYBIND11_MODULE(_quorvel, m) {
  m.doc() =
      "quorvel \u2013 lossy time-series compression (C++ core, pybind11 bindings)";

  m.def(
      "compress_rdp",
      [](const TimestampArray& timestamps, const ValueArray& values, double epsilon) {
        return compress(timestamps, values, quorvel::kMethodRdp, 0, epsilon);
      },
      py::arg("timestamps"), py::arg("values"), py::arg("epsilon"),
      "Compress with RDP. Returns compressed bytes.");
  m.def(
      "compress_rdp_stats",
      [](const TimestampArray& timestamps, const ValueArray& values, double epsilon) {
        return compress_with_stats(timestamps, values, quorvel::kMethodRdp, 0, epsilon);
      },
      py::arg("timestamps"), py::arg("values"), py::arg("epsilon"),
      "Compress with RDP. Returns (bytes, stats_dict).");
  m.def(
      "compress_vw",
      [](const TimestampArray& timestamps, const ValueArray& values,
         std::uint64_t n_out) {
        return compress(timestamps, values, quorvel::kMethodVw, n_out, 0.0);
      },
      py::arg("timestamps"), py::arg("values"), py::arg("n_out"),
      "Compress with Visvalingam-Whyatt. Returns compressed bytes.");
  m.def(
      "compress_vw_stats",
      [](const TimestampArray& timestamps, const ValueArray& values,
         std::uint64_t n_out) {
        return compress_with_stats(timestamps, values, quorvel::kMethodVw, n_out, 0.0);
      },
      py::arg("timestamps"), py::arg("values"), py::arg("n_out"),
      "Compress with VW. Returns (bytes, stats_dict).");
  m.def(
      "compress_rdpn",
      [](const TimestampArray& timestamps, const ValueArray& values,
         std::uint64_t n_out, double epsilon) {
        return compress(timestamps, values, quorvel::kMethodRdpn, n_out, epsilon);
      },
      py::arg("timestamps"), py::arg("values"), py::arg("n_out"), py::arg("epsilon"),
      "Compress with RDP-N (binary-searched epsilon). Returns compressed bytes.");
  m.def(
      "compress_rdpn_stats",
      [](const TimestampArray& timestamps, const ValueArray& values,
         std::uint64_t n_out, double epsilon) {
        return compress_with_stats(timestamps, values, quorvel::kMethodRdpn, n_out,
                                   epsilon);
      },
      py::arg("timestamps"), py::arg("values"), py::arg("n_out"), py::arg("epsilon"),
      "Compress with RDP-N. Returns (bytes, stats_dict).");
  m.def("decompress", &decompress, py::arg("data"),
        "Decompress bytes into (timestamps_ns, values) numpy arrays.");
  m.def("interpolate", &interpolate, py::arg("timestamps"), py::arg("values"),
        py::arg("t"),
        "Linear interpolation at timestamp t. Clamps outside data range.");
  m.def("version", &version, "Library version string.");
}
