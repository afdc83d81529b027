// Format 2's encoder: the driver that cuts a series into blocks, codes each
// block's times, tries the value modes and keeps the smallest, and writes the
// header and block index.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>

#include "compress/pipeline.hpp"
#include "format2/block.hpp"
#include "format2/framing.hpp"
#include "format2/gaps.hpp"
#include "format2/time_axis.hpp"
#include "format2/values.hpp"
#include "quorvel/format2.hpp"
#include "series/extremes.hpp"
#include "series/interrupt.hpp"
#include "series/validate.hpp"

namespace quorvel {
namespace {

using namespace detail::f2;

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

// On a long block, sparse is tried only where windows of it show that it may
// win.
constexpr std::size_t kSparseWindow = 256;
constexpr std::size_t kSparseWindows = 3;

// One block of a bounded stream: its times, its missing points (when
// `with_missing`), then the value mode that codes its present values in the
// fewest bytes. Every mode's plan computes the values as the decoder will and
// holds the bound by construction; its exact largest deviation goes into
// max_error.
std::optional<std::vector<std::uint8_t>> encode_bounded_block(
    const TimeModel& time, std::span<const std::int64_t> t, std::span<const double> v,
    bool with_missing, double step, double bound, BlockEntry& entry,
    double& max_error) {
  const std::size_t n = t.size();
  TimeSymbols times;
  if (!time_symbols(time, t, times)) return std::nullopt;
  entry.n_points = static_cast<std::uint32_t>(n);
  entry.first_time = t.front();
  entry.last_time = t.back();

  // The present points apart, where some are missing.
  MissingRuns missing;
  if (with_missing) missing = missing_runs(v);
  std::vector<std::int64_t> present_times;
  std::vector<double> present_values;
  std::vector<std::uint32_t> starts;
  std::span<const std::int64_t> pt = t;
  std::span<const double> pv = v;
  if (!missing.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isnan(v[i])) continue;
      present_times.push_back(t[i]);
      present_values.push_back(v[i]);
    }
    pt = present_times;
    pv = present_values;
    starts = present_starts(missing, n);
  }
  const std::size_t p = pv.size();

  std::vector<std::uint8_t> best;
  std::uint32_t best_knots = 0;
  LargestDeviation best_deviation;
  BlockPlan plan;
  plan.times = &times;
  plan.missing = with_missing ? &missing : nullptr;
  plan.values = pv;
  auto consider = [&](ValueMode mode, std::uint32_t knots,
                      const LargestDeviation& deviation) {
    plan.mode = mode;
    std::vector<std::uint8_t> bytes = encode_bounded_block(plan, n);
    if (best_knots == 0 || bytes.size() < best.size()) {
      best = std::move(bytes);
      best_knots = knots;
      best_deviation = deviation;
    }
  };

  LargestDeviation flat_deviation;
  DensePlan dense;
  SparsePlan sparse;
  if (p == 0) {
    best = encode_bounded_block(plan, n);
  } else if (plan_flat(pv, bound, plan.flat, flat_deviation)) {
    const std::uint32_t knots[1] = {0};
    consider(
        ValueMode::flat,
        static_cast<std::uint32_t>(flat_knots(
            starts.empty() ? std::vector<std::uint32_t>(knots, knots + 1) : starts, p)),
        flat_deviation);
  } else {
    const std::vector<std::size_t> lags = calendar_lags(time, t);
    if (plan_dense(pv, step, bound, lags, dense)) {
      plan.dense = &dense;
      consider(ValueMode::dense, static_cast<std::uint32_t>(p), dense.deviation);
    }
    // Knots on the lattice of half the dense step (finer ones, which the
    // format allows, made streams no smaller on the benchmark's series). A
    // knot costs at least about four bits (a gap and a value step): a curve
    // of more knots than a quarter of the dense coding's bits cannot be
    // smaller, and its search stops there; on a long block, windows of it
    // decide whether the search is worth starting.
    const std::size_t max_knots =
        best_knots == 0 ? SIZE_MAX : std::max<std::size_t>(2, 2 * best.size());
    bool promising = p >= 2;
    if (promising && best_knots != 0 && token_coded(n) && p > 2 * kSparseWindow) {
      // Both modes on a few windows spread over the block, through the binary
      // coder: sparse goes on only when it comes near dense there.
      std::size_t as_sparse = 0, as_dense = 0;
      for (std::size_t k = 0; k < kSparseWindows && promising; ++k) {
        const std::size_t begin = (p - kSparseWindow) * k / (kSparseWindows - 1);
        SparsePlan window;
        promising = plan_sparse(pt.subspan(begin, kSparseWindow),
                                pv.subspan(begin, kSparseWindow), step, kSparseShift,
                                bound, kSparseWindow, window);
        if (!promising) break;
        RangeEncoder d, s;
        put_dense<BinaryCoding>(d, dense.part(begin, kSparseWindow),
                                pv.subspan(begin, kSparseWindow));
        put_sparse<BinaryCoding>(s, window);
        as_dense += d.finish().size();
        as_sparse += s.finish().size();
      }
      promising = promising && 20 * as_sparse <= 23 * as_dense;
    }
    if (promising &&
        plan_sparse(pt, pv, step, kSparseShift, bound, max_knots, sparse, starts)) {
      plan.sparse = &sparse;
      consider(ValueMode::sparse, static_cast<std::uint32_t>(sparse.knots.size()),
               sparse.deviation);
    }
    // The values' bits, where the lattice holds them poorly (a bound near
    // the values' resolution, many escapes).
    if (best_knots == 0 || best.size() > 2 * p) {
      LargestDeviation none;
      consider(ValueMode::exact, static_cast<std::uint32_t>(p), none);
    }
  }
  entry.n_knots = static_cast<std::uint32_t>(best_knots + missing.missing);
  entry.size = best.size();
  max_error = std::max(max_error, best_deviation.value());
  return best;
}

std::vector<std::uint8_t> compress_bounded2(std::span<const std::int64_t> ts,
                                            std::span<const double> vs, double bound,
                                            double lowest, double highest,
                                            bool with_missing, CompressStats* stats,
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
  header.missing = with_missing;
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
      std::optional<std::vector<std::uint8_t>> payload = encode_bounded_block(
          header.time, ts.subspan(s, e - s), vs.subspan(s, e - s), with_missing,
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
    detail::fill_stats(stats, n, n_kept, stream.size(), max_error,
                       lattice_bits(header.step, bound, lowest, highest));
    return stream;
  }
  throw std::logic_error("quorvel: the raw time model refused a series");
}

// The raw model for kept points: in the largest unit that divides every
// difference a block codes (none but the last of each, which the index
// holds), where that unit saves more bits than its header bytes cost.
TimeModel kept_time_model(std::span<const std::int64_t> kept,
                          const std::vector<std::size_t>& starts) {
  std::uint64_t unit = 0;
  std::uint64_t coded = 0;
  for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
    for (std::size_t i = starts[b] + 1; i + 1 < starts[b + 1] && unit != 1; ++i) {
      unit = std::gcd(unit, static_cast<std::uint64_t>(kept[i]) -
                                static_cast<std::uint64_t>(kept[i - 1]));
      ++coded;
    }
  }
  TimeModel model;
  std::size_t unit_bytes = 1;
  for (std::uint64_t u = unit; u >= 0x80; u >>= 7) ++unit_bytes;
  if (unit > 1 && coded * static_cast<std::uint64_t>(std::bit_width(unit) - 1) >=
                      8 * (unit_bytes - 1))
    model.unit = unit;
  return model;
}

// RDP, VW and RDP-N: format 1's kept points and codes, in blocks of kept
// points, each its kept times then its code steps.
std::vector<std::uint8_t> compress_kept2(std::span<const std::int64_t> ts,
                                         std::span<const double> vs, Method chosen,
                                         std::uint8_t method_byte, std::uint64_t n_out,
                                         double epsilon, double value_scale,
                                         bool with_missing, CompressStats* stats,
                                         const InterruptHook& interrupt) {
  // With missing values, each run of present ones is simplified on its own.
  std::vector<bool> kept_missing;
  const detail::SimplifiedCurve curve =
      with_missing ? detail::simplified_runs(ts, vs, chosen, n_out, epsilon,
                                             value_scale, interrupt, kept_missing)
                   : detail::simplified_curve(ts, vs, chosen, n_out, epsilon,
                                              value_scale, interrupt);
  const std::vector<std::int64_t>& kept = curve.kept_timestamps;
  const std::size_t m = kept.size();
  Header header;
  header.method = method_byte;
  header.layout = Layout::kept;
  header.missing = with_missing;
  header.n_input = ts.size();
  header.value_min = curve.header.value_min;
  header.value_range = curve.header.value_range;
  header.quant_bits = curve.header.quant_bits;
  const std::vector<std::size_t> starts = block_starts(m);
  // Where each block's codes begin (the missing points have none).
  std::vector<std::size_t> first_code(starts.size(), 0);
  for (std::size_t b = 0, code = 0; b + 1 < starts.size(); ++b) {
    first_code[b] = code;
    for (std::size_t j = starts[b]; j < starts[b + 1]; ++j)
      code += kept_missing.empty() || !kept_missing[j];
    first_code[b + 1] = code;
  }
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int pass = 0; pass < 2; ++pass) {
    header.time = pass == 0 ? kept_time_model(kept, starts) : TimeModel{};
    header.time.anchor = kept[0];
    header.time.prepare();
    header.blocks.assign(starts.size() - 1, BlockEntry{});
    payloads.clear();
    bool fits = true;
    for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
      const std::size_t s = starts[b];
      const std::size_t e = starts[b + 1];
      MissingRuns missing;
      for (std::size_t j = s; with_missing && j < e; ++j) {
        if (!kept_missing[j]) continue;
        const auto at = static_cast<std::uint32_t>(j - s);
        if (!missing.runs.empty() &&
            missing.runs.back().first + missing.runs.back().count == at) {
          ++missing.runs.back().count;
        } else {
          missing.runs.push_back({at, 1});
        }
        ++missing.missing;
      }
      std::optional<std::vector<std::uint8_t>> payload = encode_kept_block(
          header.time, std::span(kept).subspan(s, e - s),
          with_missing ? &missing : nullptr,
          std::span(curve.codes)
              .subspan(first_code[b], first_code[b + 1] - first_code[b]),
          curve.header.quant_bits);
      if (!payload) {
        fits = false;
        break;
      }
      payloads.push_back(std::move(*payload));
      BlockEntry& entry = header.blocks[b];
      entry.n_points = entry.n_knots = static_cast<std::uint32_t>(e - s);
      entry.size = payloads.back().size();
      entry.first_time = kept[s];
      entry.last_time = kept[e - 1];
    }
    if (!fits) continue;
    std::vector<std::uint8_t> stream = assemble(header, payloads);
    detail::fill_stats(stats, ts.size(), m, stream.size(), curve.max_error,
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
  return compress_format2(timestamps, values, method, n_out, epsilon, stats,
                          Format2Options{}, interrupt);
}

std::vector<std::uint8_t> compress_format2(std::span<const std::int64_t> timestamps,
                                           std::span<const double> values, int method,
                                           std::uint64_t n_out, double epsilon,
                                           CompressStats* stats,
                                           const Format2Options& options,
                                           const InterruptHook& interrupt) {
  check_series_sizes(timestamps.size(), values.size());
  const bool keep = options.missing == Missing::keep;
  if (keep) {
    detail::validate_series_keeping_missing(timestamps, values);
  } else {
    validate_series(timestamps, values);
  }
  // The present values' extremes (NaN fails every comparison).
  double lowest, highest;
  detail::extremes(values, lowest, highest);
  // Only a series that may hold missing values is searched for them.
  bool with_missing = false;
  for (std::size_t i = 0; keep && i < values.size() && !with_missing; ++i)
    with_missing = std::isnan(values[i]);
  if (!(lowest <= highest)) lowest = highest = 0.0;  // none present
  const double spread = highest - lowest;
  if (!(spread <= kLargest)) detail::throw_spread_too_large();
  const Method chosen = method_of_code(method);
  if (chosen == Method::bounded)
    return compress_bounded2(timestamps, values, epsilon, lowest, highest, with_missing,
                             stats, interrupt);
  const double value_scale = spread < 1.0 ? 1.0 : spread;
  return compress_kept2(timestamps, values, chosen,
                        static_cast<std::uint8_t>(method & 0xFF), n_out, epsilon,
                        value_scale, with_missing, stats, interrupt);
}

}  // namespace quorvel
