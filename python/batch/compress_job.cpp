// The compressing job: every series of a batch through compress_series, on
// the runner's threads, each from the points staged for its run, and the
// streams joined in series order.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "batch.hpp"

namespace quorvel::batch {
namespace {

// The rounding error of s = a + b, exactly (TwoSum; for finite a and b whose
// sum does not overflow).
double sum_error(double a, double b, double s) {
  const double b_part = s - a;
  const double a_part = s - b_part;
  return (a - a_part) + (b - b_part);
}

// The largest double not above a - b, and the smallest not below a + b.
double difference_below(double a, double b) {
  const double d = a - b;
  if (std::isfinite(d) && sum_error(a, -b, d) < 0)
    return std::nextafter(d, -std::numeric_limits<double>::infinity());
  return d;
}

double sum_above(double a, double b) {
  const double s = a + b;
  if (std::isfinite(s) && sum_error(a, b, s) > 0)
    return std::nextafter(s, std::numeric_limits<double>::infinity());
  return s;
}

std::string shortest(double x) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
  return std::string(buffer, result.ptr);
}

// The core's refusal of a bound it cannot meet ends with the smallest that
// can; a refusal made here has the same words, so that callers read one
// message.
constexpr std::string_view kSmallestIs = "the smallest bound that can is ";

[[noreturn]] void throw_cannot_meet(double bound, double smallest) {
  throw std::invalid_argument("quorvel: max_error " + shortest(bound) +
                              " cannot be met; " + std::string(kSmallestIs) +
                              shortest(smallest));
}

// The smallest bound named by such a refusal, if the message is one.
std::optional<double> smallest_named(std::string_view message) {
  const std::size_t at = message.rfind(kSmallestIs);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view number = message.substr(at + kSmallestIs.size());
  double value = 0;
  const auto result =
      std::from_chars(number.data(), number.data() + number.size(), value);
  if (result.ec != std::errc() || result.ptr != number.data() + number.size())
    return std::nullopt;
  return value;
}

}  // namespace

double series_epsilon(const CompressSettings& settings,
                      std::span<const double> values) {
  if (!settings.relative_bound || values.empty()) return settings.epsilon;
  // NaN never compares, so it stays out of the range, and the core then
  // names it (as it would a NaN among the values of a plain bound).
  double lowest = std::numeric_limits<double>::infinity();
  double highest = -lowest;
  for (const double v : values) {
    if (v < lowest) lowest = v;
    if (v > highest) highest = v;
  }
  // Nothing of nothing: a series without a range (or only NaN) under any
  // share, even an infinite one, and any series under a share of 0 get the
  // bound 0; the bound never exceeds the share of the exact range.
  if (!(highest > lowest)) return 0.0;
  return relative_bound(settings.epsilon, lowest, highest);
}

std::vector<std::uint8_t> compress_batch_series(const CompressSettings& settings,
                                                std::size_t k,
                                                const StagedSeries& series,
                                                CompressStats& stats,
                                                const InterruptHook& interrupt) {
  const double bound = series_epsilon(settings, series.values);
  const double slack = settings.slack.empty() ? 0.0 : settings.slack[k];
  const Format2Options options{settings.keep_missing ? Missing::keep : Missing::refuse};
  auto compress = [&](double tolerance) {
    if (settings.format == 2)
      return compress_format2(series.timestamps, series.values, settings.method,
                              settings.n_out, tolerance, &stats, options, interrupt);
    return compress_series(series.timestamps, series.values, settings.method,
                           settings.n_out, &stats, tolerance, interrupt);
  };
  if (!(slack > 0) || method_of_code(settings.method) != Method::bounded)
    return compress(bound);
  // The values as given lie within `slack` of those compressed: the core
  // keeps these within what is left of the bound (0 at least, so that a
  // bound below the slack is measured, then refused, as one the core could
  // not meet either). A NaN or negative bound goes to the core as it is,
  // which names it.
  const double left =
      bound >= 0 ? std::max(difference_below(bound, slack), 0.0) : bound;
  std::vector<std::uint8_t> stream;
  try {
    stream = compress(left);
  } catch (const std::invalid_argument& error) {
    const std::optional<double> smallest = smallest_named(error.what());
    if (!smallest) throw;
    throw_cannot_meet(bound, sum_above(*smallest, slack));
  }
  stats.max_error = sum_above(stats.max_error, slack);
  if (!(stats.max_error <= bound)) throw_cannot_meet(bound, stats.max_error);
  return stream;
}

CompressedBatch compress_staged(std::span<const std::int64_t> offsets,
                                std::size_t n_points, const CompressSettings& settings,
                                unsigned workers, const Staging& staging,
                                const Poll& poll, std::size_t chunk_points) {
  check_workers(workers);
  check_offsets(offsets, n_points);

  const std::size_t count = offsets.size() - 1;
  CompressedBatch batch;
  batch.stats.resize(count);
  batch.offsets.assign(count + 1, 0);
  if (count == 0) return batch;

  std::vector<std::vector<std::uint8_t>> streams(count);
  run_staged(
      offsets, n_points, workers, staging, poll, chunk_points,
      [&](std::size_t k, const StagedSeries& series, const InterruptHook& interrupt) {
        streams[k] =
            compress_batch_series(settings, k, series, batch.stats[k], interrupt);
      });

  std::size_t total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    total += streams[k].size();
    batch.offsets[k + 1] = static_cast<std::int64_t>(total);
  }
  batch.data.resize(total);
  for (std::size_t k = 0; k < count; ++k) {
    if (!streams[k].empty())
      std::memcpy(batch.data.data() + batch.offsets[k], streams[k].data(),
                  streams[k].size());
    std::vector<std::uint8_t>().swap(streams[k]);
  }
  return batch;
}

CompressedBatch compress_batch(std::span<const std::int64_t> timestamps,
                               std::span<const double> values,
                               std::span<const std::int64_t> offsets,
                               const CompressSettings& settings, unsigned workers,
                               const Poll& poll, std::size_t chunk_points) {
  if (timestamps.size() != values.size())
    throw std::invalid_argument(
        "quorvel: timestamps and values have different lengths");
  const Stage copy = [&](std::size_t first, std::size_t n, std::int64_t* ts,
                         double* vs) {
    if (n == 0) return;
    std::memcpy(ts, timestamps.data() + first, n * sizeof(std::int64_t));
    std::memcpy(vs, values.data() + first, n * sizeof(double));
  };
  return compress_staged(offsets, timestamps.size(), settings, workers, copy, poll,
                         chunk_points);
}

}  // namespace quorvel::batch
