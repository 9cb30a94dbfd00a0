#include "sys/blocking_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace sys {

namespace {

// Jobs handed in whose run has not ended; apart from the pool, so that
// asking makes no threads.
std::atomic<unsigned> calls_out{0};

class Pool {
 public:
  explicit Pool(unsigned threads) {
    // Threads may be scarce (a process limit): the pool keeps those it got.
    for (unsigned i = 0; i < threads; ++i) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        break;
      }
      ++size_;
    }
  }

  void submit(std::unique_ptr<BlockingJob> job) {
    ++calls_out;
    if (size_ == 0) {
      // Without a single thread the caller runs the job itself: it blocks
      // its loop, but the call is done.
      job->run();
      job.reset();
      --calls_out;
      return;
    }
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
      // Gone before it stops counting: it holds its caller's loop.
      job.reset();
      --calls_out;
    }
  }

  unsigned size_ = 0;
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

unsigned blocking_calls_out() { return calls_out.load(); }

}  // namespace sys
