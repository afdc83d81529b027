// Missing values (NaN) that a format-2 stream keeps (docs/format2.md,
// "Missing values"): each block of a stream with missing values lists the
// runs of its points that are missing, after its times. Their values are not
// coded; every value coder sees the block's present points only, and the
// curve is not drawn across a run of missing points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format2/coding.hpp"

namespace quorvel::detail::f2 {

// A block's runs of missing points, in order: the first point and the count
// of each, runs apart by at least one present point.
struct MissingRuns {
  struct Run {
    std::uint32_t first;
    std::uint32_t count;
  };
  std::vector<Run> runs;
  std::size_t missing = 0;  // points in all runs

  bool empty() const { return runs.empty(); }
};

// The runs of NaN among values.
MissingRuns missing_runs(std::span<const double> values);

// The runs of present points, in the coordinates of the present points
// alone: where each begins (the first at 0), with `present` points in all.
std::vector<std::uint32_t> present_starts(const MissingRuns& missing, std::size_t n);

// The runs: their number, then each one's gap from the end of the one before
// (from 0 for the first; at least 1 for the later ones, less 1) and its count
// less 1.
template <class Coding>
void put_missing(typename Coding::Writer& w, const MissingRuns& missing);

// False unless the runs fit the block's n points in order.
template <class Coding>
bool get_missing(typename Coding::Reader& r, std::size_t n, MissingRuns& missing);

}  // namespace quorvel::detail::f2
