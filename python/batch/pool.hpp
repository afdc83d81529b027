// The process's pool of threads, started once and reused by every batch: a
// batch of many short passes (a decoding makes several of a few milliseconds
// each) would otherwise spend as long starting and joining its threads as it
// spends working. Pure C++ with no Python.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace quorvel::batch {

// A task handed to some threads of the pool: each runs `work` once, and
// wait() returns once every one of them has returned from it. The crew lives
// on its caller's stack; a pool thread touches nothing of it after it has
// counted itself out, so the crew may go as soon as wait() returns.
class Crew {
 public:
  explicit Crew(const std::function<void()>& work) : work_(work) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Starts `work` on `threads` threads of the pool, starting new ones where
  // too few are idle (so that a crew never waits for another: crews started
  // from a pool thread, or from many callers at once, each get threads of
  // their own). `work` must not throw. Throws what a thread's start throws
  // (std::system_error), once the threads already started have been counted
  // (so wait() is still needed).
  void start(unsigned threads);

  // Waits until every thread started has returned from `work`.
  void wait();

 private:
  friend struct PoolThread;  // runs `work` and counts itself out
  void count_out();

  const std::function<void()>& work_;
  std::mutex mutex_;
  std::condition_variable finished_;
  unsigned running_ = 0;
};

// How many threads the pool holds now, idle or busy (for tests: it grows to
// the largest number busy at once, and keeps them).
std::size_t pool_threads();

}  // namespace quorvel::batch
