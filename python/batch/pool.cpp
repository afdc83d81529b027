// The pool's threads: each waits for a crew, runs its work, goes back to the
// idle list and counts itself out. Threads are started when a crew finds too
// few idle, and kept for the process's life (a thread's start and join cost
// tens of microseconds; a few idle threads cost nothing). A child made by
// fork() has none of its parent's threads: it starts a pool of its own.
#include "pool.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::batch {
namespace {

struct Worker {
  std::condition_variable wake;
  Crew* crew = nullptr;  // the next work, guarded by the pool's mutex
};

struct Pool {
  std::mutex mutex;
  std::vector<Worker*> idle;
  std::size_t threads = 0;
};

// The pool of this process, made at first use and never destroyed: its
// threads outlive every static destructor and end with the process.
std::atomic<Pool*> current{nullptr};
std::once_flag fork_handlers;

Pool& pool() {
  std::call_once(fork_handlers, [] {
    // Around fork(): no crew is being handed out while the process is
    // copied, and the child drops its copy of the pool (whose threads it
    // lacks) for a new one at its first batch. The old one is left as it is.
    pthread_atfork(
        [] {
          if (Pool* p = current.load()) p->mutex.lock();
        },
        [] {
          if (Pool* p = current.load()) p->mutex.unlock();
        },
        [] { current.store(nullptr); });
  });
  Pool* p = current.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  auto* made = new Pool;
  if (current.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made it first
  return *p;
}

}  // namespace

struct PoolThread {
  static void serve(Pool* owner, Worker* self) {
    std::unique_lock lock(owner->mutex);
    for (;;) {
      self->wake.wait(lock, [self] { return self->crew != nullptr; });
      Crew* crew = std::exchange(self->crew, nullptr);
      lock.unlock();
      crew->work_();
      lock.lock();
      // Idle again before counting out, so the crew's caller finds this
      // thread idle for its next pass.
      owner->idle.push_back(self);
      lock.unlock();
      crew->count_out();
      lock.lock();
    }
  }
};

void Crew::start(unsigned threads) {
  if (threads == 0) return;
  {
    const std::lock_guard lock(mutex_);
    running_ += threads;
  }
  Pool& owner = pool();
  unsigned handed = 0;
  try {
    const std::lock_guard lock(owner.mutex);
    for (; handed < threads; ++handed) {
      if (!owner.idle.empty()) {
        Worker* worker = owner.idle.back();
        owner.idle.pop_back();
        worker->crew = this;
        worker->wake.notify_one();
        continue;
      }
      auto* worker = new Worker;
      worker->crew = this;
      try {
        std::thread(PoolThread::serve, &owner, worker).detach();
      } catch (...) {
        delete worker;
        throw;
      }
      ++owner.threads;
    }
  } catch (...) {
    const std::lock_guard lock(mutex_);
    running_ -= threads - handed;
    if (running_ == 0) finished_.notify_all();
    throw;
  }
}

void Crew::wait() {
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return running_ == 0; });
}

void Crew::count_out() {
  const std::lock_guard lock(mutex_);
  if (--running_ == 0) finished_.notify_all();
}

std::size_t pool_threads() {
  Pool& owner = pool();
  const std::lock_guard lock(owner.mutex);
  return owner.threads;
}

}  // namespace quorvel::batch
