// Polling of an InterruptHook from the long loops of compression.
#pragma once

#include <cstddef>

#include "quorvel/quorvel.hpp"

namespace quorvel::detail {

// Units of work (points scanned, points removed) between two polls: a poll
// costs about as much as scanning a few dozen points, so its share stays far
// below one percent, and a poll still comes within milliseconds.
inline constexpr std::size_t kPollInterval = std::size_t{1} << 16;

// Counts the work of one call and polls the hook once enough has been done.
class InterruptMeter {
 public:
  explicit InterruptMeter(const InterruptHook& hook) : hook_(hook) {}

  void add(std::size_t work) {
    if (hook_.poll == nullptr) return;
    pending_ += work;
    if (pending_ >= kPollInterval) {
      pending_ = 0;
      hook_.poll(hook_.context);
    }
  }

 private:
  const InterruptHook& hook_;
  std::size_t pending_ = 0;
};

}  // namespace quorvel::detail
