// The compression pipeline: validation, simplification, quantisation, error
// measurement and stream writing.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "compress/pipeline.hpp"
#include "format1/stream.hpp"
#include "quorvel/quorvel.hpp"
#include "series/exact.hpp"
#include "series/line.hpp"

namespace quorvel {
namespace {

using detail::line_value;

// The header stores both point counts in 32 bits.
constexpr std::size_t kMaxPoints = 0xFFFFFFFFu;
constexpr double kLargest = std::numeric_limits<double>::max();

struct KeptPoints {
  std::vector<std::int64_t> timestamps;
  std::vector<double> values;
};

KeptPoints collect_kept(std::span<const std::int64_t> timestamps,
                        std::span<const double> values, const KeepMask& mask) {
  KeptPoints kept;
  const std::size_t m = mask.count();
  kept.timestamps.reserve(m);
  kept.values.reserve(m);
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    if (mask.test(i)) {
      kept.timestamps.push_back(timestamps[i]);
      kept.values.push_back(values[i]);
    }
  }
  return kept;
}

// Walks the segments between kept timestamps K for inputs of increasing time:
// the cursor only moves forward, so a pass over all inputs is one merge-like
// sweep. For K[0] <= t it returns the value at t of the line through the
// segment that contains t (the last segment for t >= K[m-1]); needs m >= 2.
class SegmentCursor {
 public:
  SegmentCursor(const std::vector<std::int64_t>& kept_timestamps, const double* w)
      : k_(kept_timestamps), w_(w) {}

  double value_at(std::int64_t t) {
    const std::size_t last = k_.size() - 1;
    for (;;) {
      const std::size_t b = a_ + 1;
      if (b == last || t < k_[b]) break;
      a_ = b;
    }
    return line_value(t, k_[a_], k_[a_ + 1], w_[a_], w_[a_ + 1]);
  }

 private:
  const std::vector<std::int64_t>& k_;
  const double* w_;
  std::size_t a_ = 0;
};

// Largest deviation of a dropped value from the lines through the kept raw
// values. Kept points are exactly the flagged ones (timestamps are unique).
double measure_drop_error(std::span<const std::int64_t> timestamps,
                          std::span<const double> values, const KeepMask& mask,
                          const KeptPoints& kept) {
  SegmentCursor cursor(kept.timestamps, kept.values.data());
  double drop_error = 0.0;
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    if (mask.test(i)) continue;
    const double deviation = std::fabs(values[i] - cursor.value_at(timestamps[i]));
    if (deviation > drop_error) drop_error = deviation;
  }
  return drop_error;
}

// Bit width of the value codes for a kept spread and a quantisation
// tolerance: enough levels that one step is at most the tolerance, within 1
// to 32 bits. Degenerate tolerances (zero, negative, NaN, infinite) give 1.
unsigned choose_quant_bits(double value_range, double quant_epsilon) {
  const double levels = std::ceil(value_range / quant_epsilon);
  // A finite positive tolerance so small that the quotient overflows asks for
  // more precision than any width gives: the widest codes come nearest.
  if (quant_epsilon > 0 && quant_epsilon <= kLargest && levels > kLargest) return 32;
  const double b = std::ceil(std::log2(levels + 1.0));
  if (!std::isfinite(b) || b < 1) return 1;
  if (b > 32) return 32;
  return static_cast<unsigned>(b);
}

struct Quantised {
  std::vector<std::uint32_t> codes;
  std::vector<double> reconstructed;
  detail::StreamHeader header;
};

Quantised quantise(const std::vector<double>& kept_values, double quant_epsilon) {
  Quantised q;
  double value_min = std::numeric_limits<double>::infinity();
  double value_max = -std::numeric_limits<double>::infinity();
  for (double v : kept_values) {
    if (v < value_min) value_min = v;
    if (v > value_max) value_max = v;
  }
  const double value_range = value_max - value_min;
  const std::size_t m = kept_values.size();
  q.codes.assign(m, 0);
  q.header.value_min = value_min;

  if (!(value_range > 0)) {
    q.header.quant_bits = 1;
    q.header.value_range = 0.0;
    q.reconstructed.assign(m, value_min);
    return q;
  }

  const unsigned quant_bits = choose_quant_bits(value_range, quant_epsilon);
  q.header.quant_bits = static_cast<std::uint8_t>(quant_bits);
  q.header.value_range = value_range;
  const detail::ValueDecoder decode(quant_bits, value_min, value_range);
  const double quant_scale = decode.quant_scale();
  // A spread so small (below about 1e-299) that the scale overflows leaves
  // every code 0: the reader then returns value_min for every point, since
  // code / infinity is 0. Otherwise (v - value_min) * quant_scale lies in
  // [0, 2^quant_bits - 1] up to rounding, so the conversion is in range.
  if (quant_scale <= kLargest) {
    for (std::size_t j = 0; j < m; ++j) {
      const double scaled = std::round((kept_values[j] - value_min) * quant_scale);
      q.codes[j] = static_cast<std::uint32_t>(static_cast<std::int64_t>(scaled));
    }
  }
  q.reconstructed.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    q.reconstructed[j] = decode(q.codes[j]);
    // A spread near the top of the double range leaves so small a scale that
    // code / quant_scale overflows: such a stream would decode to infinity.
    if (!(std::fabs(q.reconstructed[j]) <= kLargest)) detail::throw_spread_too_large();
  }
  return q;
}

}  // namespace

namespace detail {

void fill_stats(CompressStats* stats, std::size_t n, std::uint64_t n_kept,
                std::size_t stream_size, double max_error, int quant_bits) {
  if (stats == nullptr) return;
  stats->n_input = n;
  stats->n_kept = n_kept;
  stats->bytes_raw = 16 * static_cast<std::uint64_t>(n);
  stats->bytes_compressed = stream_size;
  stats->ratio = static_cast<double>(stats->bytes_raw) /
                 static_cast<double>(stats->bytes_compressed);
  stats->max_error = max_error;
  stats->quant_bits = quant_bits;
}

// The stream stores the kept spread as a double and reconstructs values from
// it; values too far apart for either to stay finite cannot be stored.
void throw_spread_too_large() {
  throw std::invalid_argument("quorvel: value spread too large to store");
}

namespace {

// The largest deviation of any input from the decoded curve, each deviation
// taken by `deviation(v, r)`: one walk over the inputs serves both the rounded
// and the exact measurement. With `keep_nan`, a NaN deviation makes the result
// NaN; otherwise it is passed over, as the rounded measurement always has.
template <bool keep_nan, typename Deviation>
double max_deviation(std::span<const std::int64_t> timestamps,
                     std::span<const double> values,
                     const std::vector<std::int64_t>& kept_timestamps,
                     const std::vector<double>& reconstructed, Deviation deviation) {
  const std::size_t m = kept_timestamps.size();
  const std::int64_t first = kept_timestamps.front();
  const std::int64_t last = kept_timestamps.back();
  double max_error = 0.0;
  if (m == 1) {
    for (double v : values) {
      const double d = deviation(v, reconstructed[0]);
      if (keep_nan ? !(d <= max_error) : d > max_error) max_error = d;
    }
    return max_error;
  }
  SegmentCursor cursor(kept_timestamps, reconstructed.data());
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    const std::int64_t t = timestamps[i];
    double r;
    if (t <= first) {
      r = reconstructed.front();
    } else if (t >= last) {
      r = reconstructed.back();
    } else {
      r = cursor.value_at(t);
    }
    const double d = deviation(values[i], r);
    if (keep_nan ? !(d <= max_error) : d > max_error) max_error = d;
  }
  return max_error;
}

}  // namespace

double measure_max_error(std::span<const std::int64_t> timestamps,
                         std::span<const double> values,
                         const std::vector<std::int64_t>& kept_timestamps,
                         const std::vector<double>& reconstructed) {
  return max_deviation<false>(timestamps, values, kept_timestamps, reconstructed,
                              [](double v, double r) { return std::fabs(v - r); });
}

double measure_max_error_upward(std::span<const std::int64_t> timestamps,
                                std::span<const double> values,
                                const std::vector<std::int64_t>& kept_timestamps,
                                const std::vector<double>& reconstructed) {
  return max_deviation<true>(timestamps, values, kept_timestamps, reconstructed,
                             deviation_upward);
}

std::vector<std::uint8_t> write_stream(
    const detail::StreamHeader& header, const std::vector<std::uint32_t>& codes,
    const std::vector<std::int64_t>& kept_timestamps) {
  using detail::varint_size;
  using detail::write_varint;
  using detail::zigzag_encode;
  const std::size_t m = codes.size();
  auto code_delta = [&](std::size_t j) {
    return zigzag_encode(static_cast<std::int64_t>(codes[j]) -
                         static_cast<std::int64_t>(codes[j - 1]));
  };
  // Timestamp differences taken modulo 2^64: exact, as timestamps increase.
  auto time_delta = [&](std::size_t j) {
    return static_cast<std::uint64_t>(kept_timestamps[j]) -
           static_cast<std::uint64_t>(kept_timestamps[j - 1]);
  };

  std::size_t payload = varint_size(codes[0]) +
                        varint_size(static_cast<std::uint64_t>(kept_timestamps[0]));
  for (std::size_t j = 1; j < m; ++j) {
    payload += varint_size(code_delta(j)) + varint_size(time_delta(j));
  }

  std::vector<std::uint8_t> stream(detail::kHeaderSize + payload);
  detail::write_header(stream.data(), header);
  std::uint8_t* out = stream.data() + detail::kHeaderSize;
  out = write_varint(out, codes[0]);
  for (std::size_t j = 1; j < m; ++j) out = write_varint(out, code_delta(j));
  out = write_varint(out, static_cast<std::uint64_t>(kept_timestamps[0]));
  for (std::size_t j = 1; j < m; ++j) out = write_varint(out, time_delta(j));
  return stream;
}

}  // namespace detail

namespace detail {

SimplifiedCurve simplified_curve(std::span<const std::int64_t> timestamps,
                                 std::span<const double> values, Method chosen,
                                 std::uint64_t n_out, double epsilon,
                                 double value_scale, const InterruptHook& interrupt) {
  const std::size_t n = timestamps.size();
  KeepMask mask;
  switch (chosen) {
    case Method::vw:
      mask = simplify_vw(timestamps, values, n_out, value_scale, interrupt);
      break;
    case Method::rdpn:
      mask = simplify_rdpn(timestamps, values, n_out, value_scale, interrupt);
      break;
    default:
      mask = simplify_rdp(timestamps, values, epsilon, value_scale, interrupt);
      break;
  }

  const KeptPoints kept = collect_kept(timestamps, values, mask);
  const std::size_t m = kept.timestamps.size();

  // The budgeted methods quantise to their own drop error.
  double quant_epsilon = epsilon;
  if (chosen == Method::vw || chosen == Method::rdpn) {
    const double drop_error =
        m < n ? measure_drop_error(timestamps, values, mask, kept) : 0.0;
    if (drop_error > 0) {
      quant_epsilon = drop_error;
    } else if (!(epsilon > 0)) {
      quant_epsilon = value_scale / 1000000;
    }
  }

  Quantised q = quantise(kept.values, quant_epsilon);
  const double max_error =
      detail::measure_max_error(timestamps, values, kept.timestamps, q.reconstructed);

  q.header.n_kept = static_cast<std::uint32_t>(m);
  return {q.header, std::move(q.codes), std::move(kept.timestamps), max_error};
}

namespace {

// The time span a run's simplifier gets so that it measures in the whole
// series' working plane: the simplifiers scale each series' own time extent
// to the span they are given, so a run given its share of the series' span
// has the series' scale, and a gap changes no distance or area within a run.
// RDP and RDP-N keep absolute times when the span is not positive, VW scales
// to 1.0 instead.
double run_time_span(Method chosen, double time_span,
                     std::span<const std::int64_t> series,
                     std::span<const std::int64_t> run) {
  const double extent = chosen == Method::vw && !(time_span > 0) ? 1.0 : time_span;
  if (!(extent > 0)) return time_span;
  const double series_span =
      static_cast<double>(series.back()) - static_cast<double>(series.front());
  const double run_span =
      static_cast<double>(run.back()) - static_cast<double>(run.front());
  if (!(series_span > 0 && run_span > 0)) return time_span;
  return extent * (run_span / series_span);
}

}  // namespace

SimplifiedCurve simplified_runs(std::span<const std::int64_t> timestamps,
                                std::span<const double> values, Method chosen,
                                std::uint64_t n_out, double epsilon, double value_scale,
                                const InterruptHook& interrupt,
                                std::vector<bool>& kept_missing) {
  const std::size_t n = timestamps.size();
  struct Run {
    std::size_t first, count;
    KeptPoints kept;
  };
  std::vector<Run> runs;
  std::size_t present = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(values[i])) continue;
    if (!runs.empty() && runs.back().first + runs.back().count == i) {
      ++runs.back().count;
    } else {
      runs.push_back({i, 1, {}});
    }
    ++present;
  }
  // Each run on its own; the budgeted methods quantise to the largest drop
  // error of any run.
  double drop_error = 0.0;
  std::vector<double> kept_values;
  for (Run& run : runs) {
    const auto ts = timestamps.subspan(run.first, run.count);
    const auto vs = values.subspan(run.first, run.count);
    const auto share = static_cast<std::uint64_t>(std::min<unsigned __int128>(
        static_cast<unsigned __int128>(n_out) * run.count / present,
        ~std::uint64_t{0}));
    const std::uint64_t budget = std::max<std::uint64_t>(2, share);
    const double span = run_time_span(chosen, value_scale, timestamps, ts);
    KeepMask mask;
    switch (chosen) {
      case Method::vw:
        mask = simplify_vw(ts, vs, budget, span, interrupt);
        break;
      case Method::rdpn:
        mask = simplify_rdpn(ts, vs, budget, span, interrupt);
        break;
      default:
        mask = simplify_rdp(ts, vs, epsilon, span, interrupt);
        break;
    }
    run.kept = collect_kept(ts, vs, mask);
    if ((chosen == Method::vw || chosen == Method::rdpn) &&
        run.kept.timestamps.size() < run.count)
      drop_error = std::max(drop_error, measure_drop_error(ts, vs, mask, run.kept));
    kept_values.insert(kept_values.end(), run.kept.values.begin(),
                       run.kept.values.end());
  }
  double quant_epsilon = epsilon;
  if (chosen == Method::vw || chosen == Method::rdpn) {
    if (drop_error > 0) {
      quant_epsilon = drop_error;
    } else if (!(epsilon > 0)) {
      quant_epsilon = value_scale / 1000000;
    }
  }
  SimplifiedCurve curve;
  if (!kept_values.empty()) {
    Quantised q = quantise(kept_values, quant_epsilon);
    curve.header = q.header;
    curve.codes = std::move(q.codes);
    // Each run against its own curve.
    std::size_t at = 0;
    for (const Run& run : runs) {
      const std::size_t m = run.kept.timestamps.size();
      const std::vector<double> reconstructed(
          q.reconstructed.begin() + static_cast<std::ptrdiff_t>(at),
          q.reconstructed.begin() + static_cast<std::ptrdiff_t>(at + m));
      curve.max_error = std::max(
          curve.max_error, measure_max_error(timestamps.subspan(run.first, run.count),
                                             values.subspan(run.first, run.count),
                                             run.kept.timestamps, reconstructed));
      at += m;
    }
  } else {
    curve.header.value_min = 0.0;
    curve.header.value_range = 0.0;
    curve.header.quant_bits = 1;
  }
  // The kept points in order, the missing ones among them.
  kept_missing.clear();
  std::size_t r = 0, k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(values[i])) {
      curve.kept_timestamps.push_back(timestamps[i]);
      kept_missing.push_back(true);
      continue;
    }
    while (r < runs.size() && i >= runs[r].first + runs[r].count) ++r, k = 0;
    const std::vector<std::int64_t>& kept = runs[r].kept.timestamps;
    if (k < kept.size() && kept[k] == timestamps[i]) {
      curve.kept_timestamps.push_back(timestamps[i]);
      kept_missing.push_back(false);
      ++k;
    }
  }
  curve.header.n_kept = static_cast<std::uint32_t>(curve.kept_timestamps.size());
  return curve;
}

}  // namespace detail

void check_series_sizes(std::size_t n_timestamps, std::size_t n_values) {
  if (n_timestamps != n_values) {
    throw std::invalid_argument(
        "quorvel: timestamps and values have different lengths");
  }
  if (n_timestamps > kMaxPoints) {
    throw std::invalid_argument(
        "quorvel: too many points for one stream (at most 4294967295)");
  }
}

std::vector<std::uint8_t> compress_series(std::span<const std::int64_t> timestamps,
                                          std::span<const double> values, int method,
                                          std::uint64_t n_out, CompressStats* stats,
                                          double epsilon,
                                          const InterruptHook& interrupt) {
  check_series_sizes(timestamps.size(), values.size());
  validate_series(timestamps, values);
  const std::size_t n = timestamps.size();

  double lowest = values[0];
  double highest = values[0];
  for (double v : values) {
    if (v < lowest) lowest = v;
    if (v > highest) highest = v;
  }
  const double spread = highest - lowest;
  if (!(spread <= kLargest)) detail::throw_spread_too_large();
  const double value_scale = spread < 1.0 ? 1.0 : spread;

  // The raw code is read here once: its method, and its low byte for the
  // stream's header.
  const Method chosen = method_of_code(method);
  const auto method_byte = static_cast<std::uint8_t>(method & 0xFF);
  if (chosen == Method::bounded) {
    // Points and codes are chosen together, against the bound epsilon.
    detail::BoundedStream bounded = detail::compress_bounded(
        timestamps, values, epsilon, lowest, highest, interrupt);
    detail::fill_stats(stats, n, bounded.n_kept, bounded.stream.size(),
                       bounded.max_error, bounded.quant_bits);
    return std::move(bounded.stream);
  }

  detail::SimplifiedCurve curve = detail::simplified_curve(
      timestamps, values, chosen, n_out, epsilon, value_scale, interrupt);
  curve.header.method = method_byte;
  curve.header.n_input = static_cast<std::uint32_t>(n);
  std::vector<std::uint8_t> stream =
      detail::write_stream(curve.header, curve.codes, curve.kept_timestamps);
  detail::fill_stats(stats, n, curve.codes.size(), stream.size(), curve.max_error,
                     curve.header.quant_bits);
  return stream;
}

}  // namespace quorvel
