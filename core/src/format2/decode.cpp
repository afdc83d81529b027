// Format 2's decoder: the shape from the header and index, then the blocks,
// each on its own.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "format2/block.hpp"
#include "format2/framing.hpp"
#include "quorvel/format2.hpp"

namespace quorvel {
namespace {

using namespace detail::f2;

// Decodes block b: every point's time and value into times / values (room
// for entry.n_points) and the block's curve points into kept_* (room for
// entry.n_knots), when those are given.
void decode_block(const std::uint8_t* data, const Header& h, const BlockEntry& e,
                  std::int64_t* times, double* values, std::int64_t* kept_times,
                  double* kept_values) {
  // Offsets in the index count from the start of the stream, not from the end of the header.
  const std::uint8_t* payload = data + e.offset;
  if (h.layout == Layout::kept) {
    if (!decode_kept_block(payload, e.size, h, e, times, values))
      throw_corrupt("damaged block");
    // In this layout each stored point is a curve point, so the whole block is copied. This writes
    // n_points entries, which relies on n_knots being equal to n_points here.
    if (kept_times != nullptr) {
      std::copy(times, times + e.n_points, kept_times);
      std::copy(values, values + e.n_points, kept_values);
    }
    return;
  }
  // Without kept_times the vector stays empty and the decoder gets null, so it reports no indices.
  std::vector<std::uint32_t> knots(kept_times != nullptr ? e.n_knots : 0);
  if (!decode_bounded_block(payload, e.size, h.time, h.step, e, h.missing, times,
                            values, kept_times != nullptr ? knots.data() : nullptr))
    throw_corrupt("damaged block");
  if (kept_times != nullptr) {
    // The indices count within the block, so they look up the times and values just decoded. With
    // times 10, 20, 30, 40 and knots 0, 3 the curve gets 10 and 40. A knot at a missing point
    // carries its NaN along.
    for (std::size_t j = 0; j < knots.size(); ++j) {
      kept_times[j] = times[knots[j]];
      kept_values[j] = values[knots[j]];
    }
  }
}

// Entry step of every decoder below. The anchor must be set before prepare(), which checks the
// time model against it, and front() needs at least one block in the index.
Header read_checked(const std::uint8_t* data, std::size_t length) {
  Header h = read_header(data, length);
  h.time.anchor = h.blocks.front().first_time;
  if (!h.time.prepare()) throw_corrupt("time model does not fit the first time");
  return h;
}

// Fills the input pair, the kept pair or both, and null turns a pair off. The two pointers of a
// pair go together: a null times sends the values to scratch as well.
void decode_all(const std::uint8_t* data, const Header& h, std::int64_t* times,
                double* values, std::int64_t* kept_times, double* kept_values) {
  // Scratch for callers that want only the curve, reused from block to block.
  std::vector<std::int64_t> block_times;
  std::vector<double> block_values;
  for (const BlockEntry& e : h.blocks) {
    std::int64_t* t = times != nullptr ? times + e.first_point : nullptr;
    double* v = values != nullptr ? values + e.first_point : nullptr;
    if (t == nullptr) {
      block_times.resize(e.n_points);
      block_values.resize(e.n_points);
      t = block_times.data();
      v = block_values.data();
    }
    // Points and knots are counted separately across the stream, so each pair has its own starting
    // offset.
    decode_block(data, h, e, t, v, kept_times ? kept_times + e.first_knot : nullptr,
                 kept_values ? kept_values + e.first_knot : nullptr);
  }
}

}  // namespace

// Reads the header and index only, so damage inside a block's payload goes unnoticed until that
// block is decoded.
Format2Shape check_format2(const std::uint8_t* data, std::size_t length) {
  const Header h = read_checked(data, length);
  Format2Shape shape;
  shape.n_kept = h.n_knots;
  shape.n_input = h.n_input;
  shape.first_time = h.blocks.front().first_time;
  shape.last_time = h.blocks.back().last_time;
  shape.blocks = h.blocks.size();
  shape.every_time = h.layout == Layout::every_time;
  shape.missing = h.missing;
  shape.method = h.method;
  return shape;
}

// Both arrays need room for n_kept entries, as check_format2 reports. If a block proves damaged,
// the exception leaves the earlier blocks' points already written.
void decode_format2_kept_into(const std::uint8_t* data, std::size_t length,
                              std::int64_t* timestamps, double* values) {
  const Header h = read_checked(data, length);
  decode_all(data, h, nullptr, nullptr, timestamps, values);
}

void decode_format2_input_into(const std::uint8_t* data, std::size_t length,
                               std::int64_t* timestamps, double* values) {
  const Header h = read_checked(data, length);
  // Tested before any block is decoded, so a refused call leaves the caller's arrays untouched.
  if (h.layout != Layout::every_time) {
    throw std::invalid_argument(
        "quorvel: this stream keeps only the curve's points, not every input time");
  }
  decode_all(data, h, timestamps, values, nullptr, nullptr);
}

Series decode_format2_kept(const std::uint8_t* data, std::size_t length) {
  const Header h = read_checked(data, length);
  Series s;
  s.timestamps.resize(h.n_knots);
  s.values.resize(h.n_knots);
  decode_all(data, h, nullptr, nullptr, s.timestamps.data(), s.values.data());
  return s;
}

Series decode_format2_input(const std::uint8_t* data, std::size_t length) {
  const Header h = read_checked(data, length);
  if (h.layout != Layout::every_time) {
    throw std::invalid_argument(
        "quorvel: this stream keeps only the curve's points, not every input time");
  }
  Series s;
  s.timestamps.resize(h.n_points);
  s.values.resize(h.n_points);
  decode_all(data, h, s.timestamps.data(), s.values.data(), nullptr, nullptr);
  return s;
}

// Both ends are inclusive: times 10, 20, 30 with the range 20 to 30 give 20 and 30. A start after
// end gives an empty series. Missing points within the range are returned as NaN.
Series decode_format2_range(const std::uint8_t* data, std::size_t length,
                            std::int64_t start, std::int64_t end) {
  const Header h = read_checked(data, length);
  Series s;
  std::vector<std::int64_t> times;
  std::vector<double> values;
  for (const BlockEntry& e : h.blocks) {
    // The index alone rules a block out, so damage in a skipped block is not reported.
    if (e.last_time < start || e.first_time > end) continue;
    times.resize(e.n_points);
    values.resize(e.n_points);
    decode_block(data, h, e, times.data(), values.data(), nullptr, nullptr);
    for (std::size_t i = 0; i < e.n_points; ++i) {
      if (times[i] < start || times[i] > end) continue;
      s.timestamps.push_back(times[i]);
      s.values.push_back(values[i]);
    }
  }
  return s;
}

// Decodes the whole curve once, then searches it afresh for each time, so the times may come in
// any order and repeat.
std::vector<double> evaluate_format2(const std::uint8_t* data, std::size_t length,
                                     std::span<const std::int64_t> times) {
  const Series curve = decode_format2_kept(data, length);
  const std::vector<std::int64_t>& ct = curve.timestamps;
  std::vector<double> out(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    // At a curve point's own time, its value: interpolate_at would give the
    // same (0 times a finite rise), but a missing neighbour makes that rise
    // NaN, and a present point keeps its value beside a gap.
    const auto at = std::lower_bound(ct.begin(), ct.end(), times[i]);
    // The end test must come before the dereference. On curve times 10, 20, 30, a query of 20
    // finds its own point, while 25 lands on 30, differs and is interpolated.
    out[i] = at != ct.end() && *at == times[i]
                 ? curve.values[static_cast<std::size_t>(at - ct.begin())]
                 : interpolate_at(ct, curve.values, times[i]);
  }
  return out;
}

}  // namespace quorvel
