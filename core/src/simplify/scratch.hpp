// Working arrays that a thread reuses from one series to the next.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace quorvel::detail {

// A vector of n elements lent from the calling thread's spare and handed
// back to it when the lease ends. A thread that compresses series after
// series then works in the same pages each time: a fresh vector per series
// is given back to the system by the allocator when freed and faulted in
// again by the next series, which cost RDP a tenth to a quarter of its time
// on series of 10^4 to 3x10^5 points. Spares of at most kMaxSpareBytes are
// kept, so no thread holds more than that after a large series; a lease
// taken while another is out gets a vector of its own (users that hold
// several vectors of one type at once name each by a Tag of its own). The
// elements are not cleared between leases: callers write each one before
// reading it.
template <typename T, typename Tag = void>
class ScratchVector {
 public:
  static constexpr std::size_t kMaxSpareBytes = std::size_t{16} << 20;

  explicit ScratchVector(std::size_t n = 0) : items_(std::move(spare())), size_(n) {
    if (items_.size() < n) items_.resize(n);
  }
  ~ScratchVector() {
    if (items_.capacity() * sizeof(T) <= kMaxSpareBytes &&
        items_.capacity() > spare().capacity())
      spare() = std::move(items_);
  }
  ScratchVector(const ScratchVector&) = delete;
  ScratchVector& operator=(const ScratchVector&) = delete;
  ScratchVector(ScratchVector&& other) noexcept
      : items_(std::move(other.items_)), size_(std::exchange(other.size_, 0)) {}
  ScratchVector& operator=(ScratchVector&&) = delete;

  // n elements (those kept from before keep their values; new ones are
  // value-initialised).
  void resize(std::size_t n) {
    if (items_.size() < n) items_.resize(n);
    size_ = n;
  }

  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T* data() { return items_.data(); }
  const T* data() const { return items_.data(); }
  std::size_t size() const { return size_; }
  std::span<T> span() { return {items_.data(), size_}; }
  std::span<const T> span() const { return {items_.data(), size_}; }

  // The capacity of the calling thread's spare, for tests.
  static std::size_t spare_capacity() { return spare().capacity(); }

 private:
  static std::vector<T>& spare() {
    thread_local std::vector<T> vector;
    return vector;
  }

  std::vector<T> items_;
  std::size_t size_;
};

}  // namespace quorvel::detail
