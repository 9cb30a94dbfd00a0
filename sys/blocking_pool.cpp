#include "sys/blocking_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace sys {

namespace {

class Pool {
 public:
  explicit Pool(unsigned threads) : size_(threads) {}

  void submit(std::unique_ptr<BlockingJob> job) {
    in_flight_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        // Made at the first job, so that a pool that lost the race to be
        // the process's one has none.
        for (unsigned i = 0; i < size_; ++i) std::thread([this] { work(); }).detach();
        started_ = true;
      }
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  unsigned size() const { return size_; }
  unsigned in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  void done() { in_flight_.fetch_sub(1, std::memory_order_release); }

 private:
  void work() {
    for (;;) {
      std::unique_ptr<BlockingJob> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->run();
    }
  }

  const unsigned size_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<BlockingJob>> queue_;
  std::atomic<unsigned> in_flight_{0};
  bool started_ = false;
};

std::atomic<Pool*> instance{nullptr};

Pool& pool() {
  Pool* current = instance.load(std::memory_order_acquire);
  if (current) return *current;
  // A child made by fork has none of the threads: it makes a pool of its
  // own at its first job. The old one is left as it was (its lock may have
  // been held at the fork).
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] { instance.store(nullptr); });
  (void)registered;
  // Four threads per core: enough to keep several slow devices busy at once,
  // few enough to cost nothing while they wait. The threads are detached and
  // the pool is never destroyed: a thread stuck on a dead file system must
  // not hold the process at its exit.
  auto fresh = std::make_unique<Pool>(std::max(4u, 4 * std::thread::hardware_concurrency()));
  if (instance.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel))
    return *fresh.release();
  return *current;
}

}  // namespace

void submit_blocking(std::unique_ptr<BlockingJob> job) { pool().submit(std::move(job)); }

unsigned blocking_threads() { return pool().size(); }

unsigned blocking_calls_in_flight() { return pool().in_flight(); }

void detail::blocking_call_done() { pool().done(); }

}  // namespace sys
