// Visvalingam-Whyatt simplification to a point budget.
#include <sys/mman.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <span>

#include "series/interrupt.hpp"
#include "quorvel/quorvel.hpp"
#include "simplify/working_plane.hpp"

namespace quorvel {
namespace {

// Uninitialised working storage for n trivially copyable elements. A large
// buffer is aligned to 2 MiB and offered to the kernel for transparent huge
// pages: the removal loop touches it at random, and with 4 KiB pages nearly
// every access to a large series would miss the TLB as well as the cache.
// (The offer is a hint; nothing depends on it being taken.)
template <typename T>
class WorkBuffer {
 public:
  explicit WorkBuffer(std::size_t n)
      : bytes_(n == 0 ? sizeof(T) : n * sizeof(T)),
        align_(bytes_ >= kHugePage ? kHugePage : 64),
        data_(static_cast<T*>(::operator new (bytes_, std::align_val_t{align_}))) {
#if defined(MADV_HUGEPAGE)
    if (align_ == kHugePage) madvise(data_, bytes_, MADV_HUGEPAGE);
#endif
  }
  ~WorkBuffer() { ::operator delete (data_, std::align_val_t{align_}); }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;

  T* data() const { return data_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  std::size_t bytes_;
  std::size_t align_;
  T* data_;
};

// Heap entries carry the point index and version in 32 bits each when the
// series has fewer than 2^32 points (every series a stream can hold), which
// halves the memory the heap walks; the ordering is the same either way.
template <typename Word>
struct HeapEntry {
  std::uint64_t key;  // complemented bit pattern of the area: smaller area, larger key
  Word index;
  Word version;
};

// Every area is +0, positive, +infinity or a NaN with a clear sign bit; for
// those the bit patterns rise with the value, so complementing them orders the
// smallest area first in a max-heap.
std::uint64_t area_key(double area) { return ~std::bit_cast<std::uint64_t>(area); }
double key_area(std::uint64_t key) { return std::bit_cast<double>(~key); }

// A binary max-heap on key, written out so that entries with equal keys leave
// in the same order on every platform: which points survive on flat or regular
// data depends on it. Push sifts up; pop moves the hole down to a leaf along
// the larger child (the later child on equal keys), then sifts the former last
// entry up from there.
template <typename Entry>
class AreaHeap {
 public:
  // The heap never holds more than `capacity` entries. Position p is stored at
  // slot p + 1 of a buffer aligned to at least 64 bytes: with 16-byte entries
  // two siblings then share a cache line and the four grandchildren of a
  // position fill exactly one, which the descent of pop prefetches ahead.
  explicit AreaHeap(std::size_t capacity)
      : slots_(capacity + 1), entries_(slots_.data() + 1) {}

  bool empty() const { return size_ == 0; }
  const Entry& top() const { return entries_[0]; }
  std::span<const Entry> entries() const { return {entries_, size_}; }

  void push(const Entry& entry) {
    sift_up(static_cast<std::ptrdiff_t>(size_++), entry);
  }

  Entry pop() {
    Entry* e = entries_;
    const Entry top = e[0];
    const auto len = static_cast<std::ptrdiff_t>(--size_);
    const Entry last = e[len];
    std::ptrdiff_t hole = 0;
    // Signed arithmetic on purpose: (len - 1) / 2 is 0 for len 0.
    while (hole < (len - 1) / 2) {
      if (8 * hole + 11 < len) {
        prefetch(e + 4 * hole + 3);
        prefetch(e + 8 * hole + 7);
        prefetch(e + 8 * hole + 11);
      }
      // Which child is larger is a coin toss for the branch predictor, so
      // the choice is arithmetic rather than a jump.
      std::ptrdiff_t child = 2 * (hole + 1);
      child -= static_cast<std::ptrdiff_t>(e[child].key < e[child - 1].key);
      e[hole] = e[child];
      hole = child;
    }
    if (len % 2 == 0 && hole == (len - 2) / 2) {
      const std::ptrdiff_t child = 2 * hole + 1;
      e[hole] = e[child];
      hole = child;
    }
    sift_up(hole, last);
    return top;
  }

 private:
  // A hint only; it never faults.
  static void prefetch(const Entry* p) { __builtin_prefetch(p); }

  // Stores `entry` at `hole` or above it; an equal key does not move a parent.
  void sift_up(std::ptrdiff_t hole, const Entry& entry) {
    Entry* e = entries_;
    while (hole > 0) {
      const std::ptrdiff_t parent = (hole - 1) / 2;
      if (!(e[parent].key < entry.key)) break;
      e[hole] = e[parent];
      hole = parent;
    }
    e[hole] = entry;
  }

  WorkBuffer<Entry> slots_;
  Entry* entries_;
  std::size_t size_ = 0;
};

// Everything the removal loop reads or writes about one point, side by side:
// a removal touches a handful of points scattered over the series, and one
// cache line per point is far cheaper than one per array. Packed to 28 bytes
// with 32-bit words: no padding, which bounds the kernel's memory.
template <typename Word>
struct __attribute__((packed, aligned(4))) PointState {
  double t;      // working time
  double v;      // value
  Word prev;     // neighbours in the list of points still present; the two
  Word next;     //   end points point at themselves
  Word version;  // current_version: bumped whenever the area is recomputed
};
// A point's current area needs no slot of its own: it is the key of the
// point's one current heap entry.

template <typename Word>
KeepMask simplify_vw_with(std::span<const std::int64_t> timestamps,
                          std::span<const double> values, std::uint64_t target,
                          double time_span, const InterruptHook& interrupt) {
  const std::size_t n = timestamps.size();
  WorkBuffer<PointState<Word>> pts(n);

  const detail::TimeAxis axis = detail::vw_time_axis(timestamps, time_span);
  for (std::size_t i = 0; i < n; ++i) {
    pts[i].t = axis.at(timestamps[i]);
    pts[i].v = values[i];
    pts[i].prev = static_cast<Word>(i == 0 ? 0 : i - 1);
    pts[i].next = static_cast<Word>(i == n - 1 ? n - 1 : i + 1);
    pts[i].version = 0;
  }

  auto triangle_area = [&](std::size_t i, std::size_t a, std::size_t b) {
    const PointState<Word>& pi = pts[i];
    const PointState<Word>& pa = pts[a];
    const PointState<Word>& pb = pts[b];
    return std::fabs((pb.v - pa.v) * (pi.t - pa.t) - (pb.t - pa.t) * (pi.v - pa.v)) *
           0.5;
  };

  // At most n - 2 initial entries plus two per removal.
  const std::size_t removals = n - static_cast<std::size_t>(target);
  AreaHeap<HeapEntry<Word>> heap(n - 2 + 2 * removals);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    heap.push({area_key(triangle_area(i, i - 1, i + 1)), static_cast<Word>(i), 0});
  }

  // A neighbour's new area is raised to the largest area removed so far, so
  // removals happen in non-decreasing order of area.
  double running_max = 0.0;
  auto update = [&](std::size_t i, std::size_t a, std::size_t b) {
    double a_new = triangle_area(i, a, b);
    if (running_max > a_new) a_new = running_max;
    const Word version = ++pts[i].version;
    heap.push({area_key(a_new), static_cast<Word>(i), version});
  };

  std::size_t remaining = n;
  detail::InterruptMeter meter(interrupt);
  while (target < remaining && !heap.empty()) {
    meter.add(1);
    const HeapEntry<Word> entry = heap.pop();
    // The next entry's point is needed soon (at least for its version): ask
    // for it now, so the memory access overlaps this removal's work.
    if (!heap.empty()) __builtin_prefetch(&pts[heap.top().index]);
    const std::size_t idx = entry.index;
    PointState<Word>& removed = pts[idx];
    if (entry.version != removed.version) continue;  // stale entry

    --remaining;
    const double area = key_area(entry.key);
    if (area > running_max) running_max = area;

    const std::size_t p = removed.prev;
    const std::size_t q = removed.next;
    pts[p].next = static_cast<Word>(q);
    pts[q].prev = static_cast<Word>(p);
    if (p != 0) update(p, pts[p].prev, q);
    if (q != n - 1) update(q, p, pts[q].next);
  }

  KeepMask mask(n);
  mask.set(0);
  mask.set(n - 1);
  constexpr double kLargest = std::numeric_limits<double>::max();
  // Every interior point still present has exactly one current entry left in
  // the heap (a removed point's current entry was the one popped to remove
  // it); it is kept when that area is finite.
  for (const HeapEntry<Word>& entry : heap.entries()) {
    if (entry.version == pts[entry.index].version &&
        std::fabs(key_area(entry.key)) <= kLargest) {
      mask.set(entry.index);
    }
  }
  return mask;
}

}  // namespace

KeepMask simplify_vw(std::span<const std::int64_t> timestamps,
                     std::span<const double> values, std::uint64_t n_out,
                     double time_span, const InterruptHook& interrupt) {
  const std::size_t n = timestamps.size();
  const std::uint64_t target = n_out < 2 ? 2 : n_out;
  if (target >= n) return KeepMask(n, true);
  // A point's version grows by at most one per removal, so fewer than n.
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    return simplify_vw_with<std::uint32_t>(timestamps, values, target, time_span,
                                           interrupt);
  }
  return simplify_vw_with<std::uint64_t>(timestamps, values, target, time_span,
                                         interrupt);
}

}  // namespace quorvel
