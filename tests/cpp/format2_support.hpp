// Helpers shared by the format-2 tests: compressing with every promise of a
// bounded stream checked, and reading a stream's blocks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "format2/block.hpp"
#include "format2/framing.hpp"
#include "quorvel/format2.hpp"
#include "quorvel/quorvel.hpp"
#include "series/exact.hpp"

namespace quorvel::testing {

using Bytes = std::vector<std::uint8_t>;

// Compresses with the bounded method and checks what a caller relies on:
// every input time comes back exactly, every value within the bound exactly,
// the statistics describe the stream (max_error the largest exact deviation
// rounded upward), the kept points are the curve at input times, and the
// variant without statistics writes the same bytes.
inline Bytes bounded_within(const std::vector<std::int64_t>& ts,
                            const std::vector<double>& vs, double bound,
                            CompressStats* out = nullptr) {
  CompressStats stats;
  const Bytes stream = compress_format2(ts, vs, kMethodBounded, 0, bound, &stats);
  EXPECT_EQ(compress_format2(ts, vs, kMethodBounded, 0, bound, nullptr), stream);
  const std::size_t n = ts.size();
  EXPECT_EQ(stats.n_input, n);
  EXPECT_EQ(stats.bytes_raw, 16 * n);
  EXPECT_EQ(stats.bytes_compressed, stream.size());
  EXPECT_EQ(stats.ratio,
            static_cast<double>(16 * n) / static_cast<double>(stream.size()));
  EXPECT_EQ(stream[4], 2);
  EXPECT_EQ(stream[5], kMethodBounded);

  const Format2Shape shape = check_format2(stream.data(), stream.size());
  EXPECT_EQ(shape.n_input, n);
  EXPECT_EQ(shape.n_kept, stats.n_kept);
  EXPECT_TRUE(shape.every_time);
  EXPECT_EQ(shape.first_time, ts.front());
  EXPECT_EQ(shape.last_time, ts.back());

  const Series input = decode_format2_input(stream.data(), stream.size());
  EXPECT_EQ(input.timestamps, ts) << "every time must come back exactly";
  double max_error = 0.0;
  for (std::size_t i = 0; i < n && i < input.values.size(); ++i) {
    EXPECT_TRUE(detail::within_bound(vs[i], input.values[i], bound))
        << "point " << i << ": " << vs[i] << " decoded as " << input.values[i];
    max_error = std::fmax(max_error, detail::deviation_upward(vs[i], input.values[i]));
  }
  EXPECT_EQ(stats.max_error, max_error);
  EXPECT_LE(stats.max_error, bound);

  // The curve's points are input points, and the curve through them gives
  // every decoded value (interpolate_at's arithmetic, as the format's).
  const Series kept = decode_format2_kept(stream.data(), stream.size());
  EXPECT_EQ(kept.timestamps.size(), stats.n_kept);
  if (!kept.timestamps.empty()) {
    EXPECT_EQ(kept.timestamps.front(), ts.front());
    EXPECT_EQ(kept.timestamps.back(), ts.back());
  }
  const std::vector<double> on_curve =
      evaluate_format2(stream.data(), stream.size(), ts);
  EXPECT_EQ(on_curve, input.values);
  if (out != nullptr) *out = stats;
  return stream;
}

// The value mode of each block of a bounded stream.
inline std::vector<detail::f2::ValueMode> block_modes(const Bytes& stream) {
  using namespace detail::f2;
  Header h = read_header(stream.data(), stream.size());
  h.time.anchor = h.blocks.front().first_time;
  h.time.prepare();
  std::vector<ValueMode> modes;
  for (const BlockEntry& e : h.blocks) {
    std::vector<std::int64_t> t(e.n_points);
    std::vector<double> v(e.n_points);
    std::vector<std::uint32_t> k(e.n_knots);
    ValueMode mode = ValueMode::exact;
    EXPECT_TRUE(decode_bounded_block(stream.data() + e.offset, e.size, h.time, h.step,
                                     e, t.data(), v.data(), k.data(), &mode));
    modes.push_back(mode);
  }
  return modes;
}

inline detail::f2::TimeKind time_kind(const Bytes& stream) {
  return static_cast<detail::f2::TimeKind>(stream.at(6) >> 1);
}

}  // namespace quorvel::testing
