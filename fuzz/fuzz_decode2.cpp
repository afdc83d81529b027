// Format 2 decoder fuzz target: arbitrary bytes as a format-2 stream. Every
// input either fails with std::runtime_error "quorvel: corrupt stream (...)"
// (or, asked for every input time of a stream that keeps only the curve's
// points, std::invalid_argument), or decodes consistently: the shape's counts
// within what the bytes allow (4096 points a byte), the curve's points
// strictly increasing in time and finite (or NaN, missing, in a stream that
// keeps missing values), every input time of a bounded
// stream with the curve's points among them, a time range equal to the full
// decoding filtered to it, and the curve evaluated as interpolate_at does.
// Anything else (another exception or message, a sanitizer report) is a
// finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "quorvel/format2.hpp"
#include "quorvel/quorvel.hpp"

namespace {

bool is_corrupt_message(const std::string& message) {
  return message.rfind("quorvel: corrupt stream (", 0) == 0 && message.back() == ')';
}

// The same value, or both missing.
bool same(double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); }

void check_increasing(const quorvel::Series& s, bool missing) {
  FUZZ_CHECK(s.timestamps.size() == s.values.size());
  for (std::size_t i = 0; i < s.timestamps.size(); ++i) {
    FUZZ_CHECK(std::isfinite(s.values[i]) || (missing && std::isnan(s.values[i])));
    if (i > 0) FUZZ_CHECK(s.timestamps[i - 1] < s.timestamps[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel::Format2Shape shape;
  try {
    shape = quorvel::check_format2(data, size);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(is_corrupt_message(e.what()));
    return 0;
  }
  FUZZ_CHECK(shape.n_kept <= shape.n_input || !shape.every_time);
  FUZZ_CHECK(shape.n_input >= 1 && shape.blocks >= 1);
  FUZZ_CHECK(shape.first_time <= shape.last_time);
  // The bound the format promises on what a stream can make a decoder hold.
  FUZZ_CHECK((shape.every_time ? shape.n_input : shape.n_kept) <=
             4096 * static_cast<std::uint64_t>(size));

  quorvel::Series kept;
  try {
    kept = quorvel::decode_format2_kept(data, size);
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(is_corrupt_message(e.what()));
    return 0;
  }
  FUZZ_CHECK(kept.timestamps.size() == shape.n_kept);
  check_increasing(kept, shape.missing);
  FUZZ_CHECK(kept.timestamps.front() == shape.first_time);
  FUZZ_CHECK(kept.timestamps.back() == shape.last_time);

  quorvel::Series all = kept;
  if (shape.every_time) {
    all = quorvel::decode_format2_input(
        data, size);  // the same blocks decoded: cannot fail now
    FUZZ_CHECK(all.timestamps.size() == shape.n_input);
    check_increasing(all, shape.missing);
    std::size_t j = 0;
    for (std::size_t i = 0; i < all.timestamps.size() && j < kept.timestamps.size();
         ++i) {
      if (all.timestamps[i] == kept.timestamps[j]) {
        FUZZ_CHECK(same(all.values[i], kept.values[j]));
        ++j;
      }
    }
    FUZZ_CHECK(j == kept.timestamps.size());
  } else {
    try {
      quorvel::decode_format2_input(data, size);
      fuzz_fail("a stream of kept points gave every input time");
    } catch (const std::invalid_argument&) {
    }
  }

  // A range in the middle, against the full decoding.
  const std::int64_t a = all.timestamps[all.timestamps.size() / 3];
  const std::int64_t b = all.timestamps[2 * all.timestamps.size() / 3];
  const quorvel::Series range = quorvel::decode_format2_range(data, size, a, b);
  std::size_t k = 0;
  for (std::size_t i = 0; i < all.timestamps.size(); ++i) {
    if (all.timestamps[i] < a || all.timestamps[i] > b) continue;
    FUZZ_CHECK(k < range.timestamps.size());
    FUZZ_CHECK(range.timestamps[k] == all.timestamps[i] &&
               same(range.values[k], all.values[i]));
    ++k;
  }
  FUZZ_CHECK(k == range.timestamps.size());

  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::int64_t> queries = {
      shape.first_time == kMin ? kMin : shape.first_time - 1, a, a / 2 + b / 2, b,
      shape.last_time == kMax ? kMax : shape.last_time + 1};
  const std::vector<double> got = quorvel::evaluate_format2(data, size, queries);
  for (std::size_t q = 0; q < queries.size(); ++q) {
    // At a curve point's own time its value (beside a missing neighbour
    // too), elsewhere the line between its neighbours.
    double expected = quorvel::interpolate_at(kept.timestamps, kept.values, queries[q]);
    for (std::size_t j = 0; j < kept.timestamps.size(); ++j)
      if (kept.timestamps[j] == queries[q]) expected = kept.values[j];
    FUZZ_CHECK(same(got[q], expected));
  }
  return 0;
}
