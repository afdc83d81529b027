// Format 2's encoder: the driver that cuts a series into blocks, codes each
// block's times, tries the value modes and keeps the smallest, and writes the
// header and block index.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "compress/pipeline.hpp"
#include "format2/block.hpp"
#include "format2/framing.hpp"
#include "format2/time_axis.hpp"
#include "format2/values.hpp"
#include "quorvel/format2.hpp"
#include "series/exact.hpp"
#include "series/interrupt.hpp"

namespace quorvel {
namespace {

using namespace detail::f2;
using detail::deviation_upward;
using detail::within_bound;

constexpr double kLargest = std::numeric_limits<double>::max();
// Points per block the encoder aims for: long enough that the adaptive
// models' learning costs little, short enough that a time range decodes
// little more than it asks for.
constexpr std::size_t kBlockPoints = 65536;
constexpr unsigned kSparseShift = 1;

std::string shortest(double x) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
  return std::string(buffer, result.ptr);
}

// The fewest blocks of at most kBlockPoints points, of equal sizes.
std::vector<std::size_t> block_starts(std::size_t n) {
  std::vector<std::size_t> starts;
  const std::size_t count =
      std::max<std::size_t>(1, (n + kBlockPoints - 1) / kBlockPoints);
  for (std::size_t b = 0; b <= count; ++b) starts.push_back(n * b / count);
  return starts;
}

void fill_stats(CompressStats* stats, std::size_t n, std::uint64_t n_kept,
                std::size_t size, double max_error, int quant_bits) {
  if (stats == nullptr) return;
  stats->n_input = n;
  stats->n_kept = n_kept;
  stats->bytes_raw = 16 * static_cast<std::uint64_t>(n);
  stats->bytes_compressed = size;
  stats->ratio = static_cast<double>(stats->bytes_raw) / static_cast<double>(size);
  stats->max_error = max_error;
  stats->quant_bits = quant_bits;
}

// The header, the index and the payloads, each payload padded with zero
// bytes to the least size its points require (min_payload).
std::vector<std::uint8_t> assemble(Header& header,
                                   std::vector<std::vector<std::uint8_t>>& payloads) {
  for (std::size_t b = 0; b < payloads.size(); ++b) {
    const std::size_t least = min_payload(header.blocks[b].n_points);
    if (payloads[b].size() < least) payloads[b].resize(least, 0);
    header.blocks[b].size = payloads[b].size();
  }
  std::vector<std::uint8_t> stream = write_header(header);
  for (const auto& p : payloads) stream.insert(stream.end(), p.begin(), p.end());
  return stream;
}

// The lattice step for a bound: just under 2E, so that the nearest lattice
// value lies within E of a value with room for the rounding of m * step; 0
// when no finite positive step exists (E of 0 or beyond half the doubles).
double lattice_step(double bound) {
  const double step = short_step(bound * (2 - 0x1p-19));
  return step > 0 && step <= kLargest ? step : 0.0;
}

// The width of a lattice index over the values' range, as quant_bits: 64
// for a bound of 0 (values kept as their bits), 0 for one too large for a
// finite step (every value one level).
int lattice_bits(double step, double bound, double lowest, double highest) {
  if (step == 0) return bound > 0 ? 0 : 64;
  const double top = std::floor(highest / step);
  const double bottom = std::floor(lowest / step);
  // Positions past the doubles (a step tiny beside the values) need every bit.
  if (!(std::fabs(top) <= 0x1p62 && std::fabs(bottom) <= 0x1p62)) return 64;
  const double levels = top - bottom;
  if (!(levels >= 1)) return 0;
  return std::min(64, static_cast<int>(std::ceil(std::log2(levels + 1))));
}

// A day and a week in samples of a regular clock (its median step), or a
// year of a calendar model's months and a week of weekdays, for the dense
// predictors' lags.
std::vector<std::size_t> calendar_lags(const TimeModel& time,
                                       std::span<const std::int64_t> t) {
  std::vector<std::size_t> lags;
  if (time.kind == TimeKind::weekdays) lags.push_back(5);
  if (time.kind == TimeKind::months) lags.push_back(12 / time.months);
  if (lags.size() > 0 || t.size() < 3) return lags;
  std::vector<std::uint64_t> steps;
  for (std::size_t i = 1; i < t.size() && i <= 1024; ++i)
    steps.push_back(static_cast<std::uint64_t>(t[i]) -
                    static_cast<std::uint64_t>(t[i - 1]));
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  const std::uint64_t step = steps[steps.size() / 2];
  for (std::uint64_t span :
       {std::uint64_t{86'400'000'000'000}, std::uint64_t{604'800'000'000'000}}) {
    if (span % step == 0 && span / step <= 65535)
      lags.push_back(static_cast<std::size_t>(span / step));
  }
  return lags;
}

// One block of a bounded stream: its times, then the value mode that codes
// it in the fewest bytes, checked by decoding it and comparing every value
// with the bound exactly.
std::optional<std::vector<std::uint8_t>> encode_bounded_block(
    const TimeModel& time, std::span<const std::int64_t> t, std::span<const double> v,
    double step, double bound, BlockEntry& entry, double& max_error) {
  RangeEncoder timed;
  if (!encode_block_times(timed, time, t)) return std::nullopt;
  std::vector<std::uint8_t> best;
  std::uint32_t best_knots = 0;
  auto consider = [&](ValueMode mode, auto&& encode) {
    RangeEncoder rc = timed;
    rc.encode_direct(static_cast<std::uint32_t>(mode), 2);
    const std::uint32_t knots = encode(rc);
    if (knots == 0) return;
    std::vector<std::uint8_t> bytes = rc.finish();
    if (best_knots == 0 || bytes.size() < best.size()) {
      best = std::move(bytes);
      best_knots = knots;
    }
  };
  consider(ValueMode::flat,
           [&](RangeEncoder& rc) { return encode_flat(rc, v, bound); });
  if (best_knots == 0) {
    const std::vector<std::size_t> lags = calendar_lags(time, t);
    consider(ValueMode::dense,
             [&](RangeEncoder& rc) { return encode_dense(rc, v, step, bound, lags); });
    // Knots on the lattice of half the dense step (finer ones, which the
    // format allows, made streams no smaller on the benchmark's series). A
    // knot costs at least about four bits (a gap and a value step): a curve
    // of more knots than a quarter of the dense coding's bits cannot be
    // smaller, and its search stops there.
    const std::size_t max_knots =
        best_knots == 0 ? SIZE_MAX : std::max<std::size_t>(2, 2 * best.size());
    consider(ValueMode::sparse, [&](RangeEncoder& rc) {
      return encode_sparse(rc, t, v, step, kSparseShift, bound, max_knots);
    });
    // The values' bits, where the lattice holds them poorly (a bound near
    // the values' resolution, many escapes).
    if (best_knots == 0 || best.size() > 2 * t.size())
      consider(ValueMode::exact, [&](RangeEncoder& rc) { return encode_exact(rc, v); });
  }
  // The check: decode the block as a reader will; a mode that misses the
  // bound (which the encoders rule out) falls back to the exact values.
  entry.n_points = static_cast<std::uint32_t>(t.size());
  entry.first_time = t.front();
  entry.last_time = t.back();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (best_knots != 0) {
      entry.n_knots = best_knots;
      entry.size = best.size();
      std::vector<std::int64_t> times(t.size());
      std::vector<double> values(t.size());
      std::vector<std::uint32_t> knots(best_knots);
      bool holds = decode_bounded_block(best.data(), best.size(), time, step, entry,
                                        times.data(), values.data(), knots.data());
      double block_error = 0.0;
      for (std::size_t i = 0; holds && i < t.size(); ++i) {
        holds = times[i] == t[i] && within_bound(v[i], values[i], bound);
        const double d = deviation_upward(v[i], values[i]);
        if (!(d <= block_error)) block_error = d;
      }
      if (holds) {
        max_error = std::max(max_error, block_error);
        return best;
      }
    }
    best_knots = 0;
    consider(ValueMode::exact, [&](RangeEncoder& rc) { return encode_exact(rc, v); });
  }
  throw std::logic_error(
      "quorvel: a block of exact values did not decode to its input");
}

std::vector<std::uint8_t> compress_bounded2(std::span<const std::int64_t> ts,
                                            std::span<const double> vs, double bound,
                                            double lowest, double highest,
                                            CompressStats* stats,
                                            const InterruptHook& interrupt) {
  if (std::isnan(bound)) throw std::invalid_argument("quorvel: max_error is NaN");
  if (bound < 0)
    throw std::invalid_argument("quorvel: max_error " + shortest(bound) +
                                " is negative");
  const std::size_t n = ts.size();
  detail::InterruptMeter meter(interrupt);
  Header header;
  header.method = kMethodBounded;
  header.layout = Layout::every_time;
  header.n_input = n;
  header.step = lattice_step(bound);
  const std::vector<std::size_t> starts = block_starts(n);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int pass = 0; pass < 2; ++pass) {
    header.time = pass == 0 ? choose_time_model(ts) : TimeModel{};
    header.time.anchor = ts[0];
    header.time.prepare();
    header.blocks.assign(starts.size() - 1, BlockEntry{});
    payloads.clear();
    double max_error = 0.0;
    bool fits = true;
    std::uint64_t n_kept = 0;
    for (std::size_t b = 0; b + 1 < starts.size() && fits; ++b) {
      const std::size_t s = starts[b];
      const std::size_t e = starts[b + 1];
      std::optional<std::vector<std::uint8_t>> payload =
          encode_bounded_block(header.time, ts.subspan(s, e - s), vs.subspan(s, e - s),
                               header.step, bound, header.blocks[b], max_error);
      if (!payload) {
        fits = false;  // the time model cannot hold this block: the raw one can
        break;
      }
      n_kept += header.blocks[b].n_knots;
      payloads.push_back(std::move(*payload));
      meter.add(e - s);
    }
    if (!fits) continue;
    std::vector<std::uint8_t> stream = assemble(header, payloads);
    fill_stats(stats, n, n_kept, stream.size(), max_error,
               lattice_bits(header.step, bound, lowest, highest));
    return stream;
  }
  throw std::logic_error("quorvel: the raw time model refused a series");
}

// RDP, VW and RDP-N: format 1's kept points and codes, in blocks of kept
// points, each its kept times then its code steps.
std::vector<std::uint8_t> compress_kept2(std::span<const std::int64_t> ts,
                                         std::span<const double> vs, Method chosen,
                                         std::uint8_t method_byte, std::uint64_t n_out,
                                         double epsilon, double value_scale,
                                         CompressStats* stats,
                                         const InterruptHook& interrupt) {
  const detail::SimplifiedCurve curve =
      detail::simplified_curve(ts, vs, chosen, n_out, epsilon, value_scale, interrupt);
  const std::vector<std::int64_t>& kept = curve.kept_timestamps;
  const std::size_t m = kept.size();
  Header header;
  header.method = method_byte;
  header.layout = Layout::kept;
  header.n_input = ts.size();
  header.value_min = curve.header.value_min;
  header.value_range = curve.header.value_range;
  header.quant_bits = curve.header.quant_bits;
  const std::vector<std::size_t> starts = block_starts(m);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int pass = 0; pass < 2; ++pass) {
    header.time = pass == 0 ? choose_time_model(kept, false) : TimeModel{};
    header.time.anchor = kept[0];
    header.time.prepare();
    header.blocks.assign(starts.size() - 1, BlockEntry{});
    payloads.clear();
    bool fits = true;
    for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
      const std::size_t s = starts[b];
      const std::size_t e = starts[b + 1];
      RangeEncoder rc;
      if (!encode_block_times(rc, header.time, std::span(kept).subspan(s, e - s))) {
        fits = false;
        break;
      }
      encode_kept_codes(rc, std::span(curve.codes).subspan(s, e - s));
      payloads.push_back(rc.finish());
      BlockEntry& entry = header.blocks[b];
      entry.n_points = entry.n_knots = static_cast<std::uint32_t>(e - s);
      entry.size = payloads.back().size();
      entry.first_time = kept[s];
      entry.last_time = kept[e - 1];
    }
    if (!fits) continue;
    std::vector<std::uint8_t> stream = assemble(header, payloads);
    fill_stats(stats, ts.size(), m, stream.size(), curve.max_error,
               curve.header.quant_bits);
    return stream;
  }
  throw std::logic_error("quorvel: the raw time model refused a series");
}

}  // namespace

std::vector<std::uint8_t> compress_format2(std::span<const std::int64_t> timestamps,
                                           std::span<const double> values, int method,
                                           std::uint64_t n_out, double epsilon,
                                           CompressStats* stats,
                                           const InterruptHook& interrupt) {
  check_series_sizes(timestamps.size(), values.size());
  validate_series(timestamps, values);
  double lowest = values[0];
  double highest = values[0];
  for (double v : values) {
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
  }
  const double spread = highest - lowest;
  if (!(spread <= kLargest)) detail::throw_spread_too_large();
  const Method chosen = method_of_code(method);
  if (chosen == Method::bounded)
    return compress_bounded2(timestamps, values, epsilon, lowest, highest, stats,
                             interrupt);
  const double value_scale = spread < 1.0 ? 1.0 : spread;
  return compress_kept2(timestamps, values, chosen,
                        static_cast<std::uint8_t>(method & 0xFF), n_out, epsilon,
                        value_scale, stats, interrupt);
}

}  // namespace quorvel
