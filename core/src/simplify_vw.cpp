// Visvalingam-Whyatt simplification to a point budget.
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>

#include "quorvel/quorvel.hpp"

namespace quorvel {
namespace {

struct HeapEntry {
  std::uint64_t key;  // complemented bit pattern of the area: smaller area, larger key
  std::size_t index;
  std::uint64_t version;
};

// Every area is +0, positive, +infinity or a NaN with a clear sign bit; for
// those the bit patterns rise with the value, so complementing them orders the
// smallest area first in a max-heap.
std::uint64_t area_key(double area) { return ~std::bit_cast<std::uint64_t>(area); }

// A binary max-heap on key, written out so that entries with equal keys leave
// in the same order on every platform: which points survive on flat or regular
// data depends on it. Push sifts up; pop moves the hole down to a leaf along
// the larger child (the later child on equal keys), then sifts the former last
// entry up from there.
class AreaHeap {
 public:
  bool empty() const { return entries_.empty(); }

  void push(const HeapEntry& entry) {
    entries_.push_back(entry);
    sift_up(static_cast<std::ptrdiff_t>(entries_.size()) - 1, entry);
  }

  HeapEntry pop() {
    const HeapEntry top = entries_.front();
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(entries_.size()) - 1;
    const HeapEntry last = entries_[static_cast<std::size_t>(len)];
    std::ptrdiff_t hole = 0;
    // Signed arithmetic on purpose: (len - 1) / 2 is 0 for len 0.
    while (hole < (len - 1) / 2) {
      std::ptrdiff_t child = 2 * (hole + 1);
      if (key(child) < key(child - 1)) --child;
      at(hole) = at(child);
      hole = child;
    }
    if (len % 2 == 0 && hole == (len - 2) / 2) {
      const std::ptrdiff_t child = 2 * hole + 1;
      at(hole) = at(child);
      hole = child;
    }
    sift_up(hole, last);
    entries_.pop_back();
    return top;
  }

 private:
  HeapEntry& at(std::ptrdiff_t pos) { return entries_[static_cast<std::size_t>(pos)]; }
  std::uint64_t key(std::ptrdiff_t pos) { return at(pos).key; }

  // Stores `entry` at `hole` or above it; an equal key does not move a parent.
  void sift_up(std::ptrdiff_t hole, const HeapEntry& entry) {
    while (hole > 0) {
      const std::ptrdiff_t parent = (hole - 1) / 2;
      if (!(key(parent) < entry.key)) break;
      at(hole) = at(parent);
      hole = parent;
    }
    at(hole) = entry;
  }

  std::vector<HeapEntry> entries_;
};

}  // namespace

KeepMask simplify_vw(std::span<const std::int64_t> timestamps,
                     std::span<const double> values, std::uint64_t n_out,
                     double time_span) {
  const std::size_t n = timestamps.size();
  const std::uint64_t target = n_out < 2 ? 2 : n_out;
  if (target >= n) return KeepMask(n, true);

  // Working plane: time shifted to start at 0 and scaled to extent s.
  std::vector<double> t(n);
  const double t0 = static_cast<double>(timestamps[0]);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<double>(timestamps[i]) - t0;
  const double s = time_span > 0 ? time_span : 1.0;
  if (t[n - 1] > 0) {
    const double factor = s / t[n - 1];
    for (std::size_t i = 0; i < n; ++i) t[i] *= factor;
  }
  const double* v = values.data();

  // Doubly linked list of the points still present; the ends point at
  // themselves. An area of +infinity marks an end point or a removed point.
  std::vector<std::size_t> prev(n), next(n);
  for (std::size_t i = 0; i < n; ++i) {
    prev[i] = i == 0 ? 0 : i - 1;
    next[i] = i == n - 1 ? n - 1 : i + 1;
  }
  std::vector<std::uint64_t> current_version(n, 0);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> area(n, kInf);

  auto triangle_area = [&](std::size_t i, std::size_t a, std::size_t b) {
    return std::fabs((v[b] - v[a]) * (t[i] - t[a]) - (t[b] - t[a]) * (v[i] - v[a])) *
           0.5;
  };

  AreaHeap heap;
  for (std::size_t i = 1; i + 1 < n; ++i) area[i] = triangle_area(i, i - 1, i + 1);
  for (std::size_t i = 1; i + 1 < n; ++i) heap.push({area_key(area[i]), i, 0});

  // A neighbour's new area is raised to the largest area removed so far, so
  // removals happen in non-decreasing order of area.
  double running_max = 0.0;
  auto update = [&](std::size_t i, std::size_t a, std::size_t b) {
    double a_new = triangle_area(i, a, b);
    if (running_max > a_new) a_new = running_max;
    area[i] = a_new;
    ++current_version[i];
    heap.push({area_key(a_new), i, current_version[i]});
  };

  std::size_t remaining = n;
  while (target < remaining && !heap.empty()) {
    const HeapEntry entry = heap.pop();
    const std::size_t idx = entry.index;
    if (entry.version != current_version[idx]) continue;  // stale entry

    --remaining;
    if (area[idx] > running_max) running_max = area[idx];
    area[idx] = kInf;

    const std::size_t p = prev[idx];
    const std::size_t q = next[idx];
    next[p] = q;
    prev[q] = p;
    if (p != 0) update(p, prev[p], q);
    if (q != n - 1) update(q, p, next[q]);
  }

  KeepMask mask(n);
  mask.set(0);
  mask.set(n - 1);
  constexpr double kLargest = std::numeric_limits<double>::max();
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (std::fabs(area[i]) <= kLargest) mask.set(i);
  }
  return mask;
}

}  // namespace quorvel
