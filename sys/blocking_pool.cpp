#include "sys/blocking_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sys {

namespace {

class Pool {
 public:
  explicit Pool(unsigned threads) : size_(threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
  }

  void submit(std::unique_ptr<BlockingJob> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

  unsigned size() const { return size_; }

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
};

Pool& pool() {
  // Four threads per core: enough to keep several slow devices busy at once,
  // few enough to cost nothing while they wait. The threads are detached and
  // the pool is never destroyed: a thread stuck on a dead file system must
  // not hold the process at its exit.
  static Pool* const instance = new Pool(std::max(4u, 4 * std::thread::hardware_concurrency()));
  return *instance;
}

}  // namespace

void submit_blocking(std::unique_ptr<BlockingJob> job) { pool().submit(std::move(job)); }

unsigned blocking_threads() { return pool().size(); }

}  // namespace sys
