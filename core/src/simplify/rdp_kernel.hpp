// The building blocks of RDP, shared by simplify_rdp and the RDP-N search so
// that both see exactly the same working plane and the same distances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::detail {

// Every timestamp on RDP's time axis (working_plane.hpp): converted to double
// and, when the series spans a positive time and time_span > 0, shifted to
// start at 0 and rescaled to the extent time_span; otherwise the absolute
// converted timestamps, unshifted.
std::vector<double> rdp_working_times(std::span<const std::int64_t> timestamps,
                                      double time_span);
// The same, written into t (of the timestamps' size).
void fill_rdp_working_times(std::span<const std::int64_t> timestamps, double time_span,
                            std::span<double> t);

struct FarthestPoint {
  double distance;    // 0.0 when no interior point is farther than that
  std::size_t index;  // first + 1 unless a point was strictly farther
};

// The interior point of (first, last), first + 1 < last, farthest from the
// chord segment between points first and last. Ties go to the lowest index
// and a NaN distance never wins. One scan of every interior point.
FarthestPoint farthest_from_chord(const double* t, const double* v, std::size_t first,
                                  std::size_t last);

// The same answers as farthest_from_chord, for the ranges of one series,
// found without scanning every point where bounds allow. It keeps the least
// and greatest value of each block of `block` points and of every
// power-of-two run of blocks, and searches that tree, skipping the blocks
// whose points cannot beat the best distance found so far; ranges of at most
// `direct_scan` points are scanned. Ties make ordinary splits take one point
// at a time on step-like data, a quadratic amount of scanning, while a search
// costs about the logarithm of the range there. The times t must not
// decrease. The defaults suit the simplifiers; tests pick small blocks to
// reach deep trees with few points.
class FarthestPointFinder {
 public:
  FarthestPointFinder(const double* t, const double* v, std::size_t n,
                      std::size_t block = 64, std::size_t direct_scan = 1024);
  FarthestPoint operator()(std::size_t first, std::size_t last) const;

 private:
  struct Node {
    std::size_t index, start, span;
    double bound;  // negative for a node outside the range searched
  };

  const double* t_;
  const double* v_;
  std::size_t block_;
  std::size_t direct_scan_;
  std::size_t leaves_ = 1;           // leaf nodes of the tree, a power of two
  std::vector<double> vmin_;         // node k's least value; the root is node 1, the
  std::vector<double> vmax_;         //   children of k are 2k and 2k + 1
  mutable std::vector<Node> stack_;  // the search's work list, kept between calls
};

}  // namespace quorvel::detail
