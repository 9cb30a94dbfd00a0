#include "sys/blocking_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace sys {

namespace {

// A queue's calls: those waiting, and how many run now.
struct Queue {
  std::deque<std::unique_ptr<BlockingJob>> jobs;
  unsigned running = 0;
  bool ready = false;  // in the list of queues with a call to start
};

// An idle thread, waiting to be called to work or to end.
struct IdleThread {
  std::condition_variable wake;
  bool called = false;
};

}  // namespace

struct BlockingQueues::State {
  explicit State(BlockingLimits l) : limits(l) {}

  const BlockingLimits limits;
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Queue> queues;
  // Queues with a call waiting and room in their share, served in turn.
  std::deque<std::uint64_t> ready;
  // Idle threads, the last to go idle last: it is called first, so that the
  // ones below it stay idle long enough to end.
  std::vector<IdleThread*> idle;
  unsigned threads = 0;
  bool stopping = false;
  std::condition_variable ended;  // the last thread ended

  // Calls an idle thread or makes one for a call that may start now; false
  // when there is neither. Under the lock.
  bool find_thread(const std::shared_ptr<State>& self) {
    if (!idle.empty()) {
      IdleThread* t = idle.back();
      idle.pop_back();
      t->called = true;
      t->wake.notify_one();
      return true;
    }
    if (threads >= limits.bound) return false;
    try {
      std::thread([self] { self->work(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    ++threads;
    return true;
  }

  // Takes the next call to start, the queues in turn; null when none may.
  // Under the lock.
  std::unique_ptr<BlockingJob> next_job(std::uint64_t& key) {
    if (ready.empty()) return nullptr;
    key = ready.front();
    ready.pop_front();
    Queue& q = queues[key];
    std::unique_ptr<BlockingJob> job = std::move(q.jobs.front());
    q.jobs.pop_front();
    ++q.running;
    q.ready = !q.jobs.empty() && q.running < limits.share;
    if (q.ready) ready.push_back(key);
    return job;
  }

  // A call of the queue ended: its next call may start. Under the lock.
  void job_ended(std::uint64_t key) {
    auto it = queues.find(key);
    Queue& q = it->second;
    --q.running;
    if (!q.jobs.empty()) {
      if (!q.ready) {
        q.ready = true;
        ready.push_back(key);
      }
    } else if (q.running == 0) {
      queues.erase(it);
    }
  }

  void work() {
    IdleThread me;
    std::unique_lock lock(mutex);
    for (;;) {
      std::uint64_t key = 0;
      if (std::unique_ptr<BlockingJob> job = next_job(key)) {
        lock.unlock();
        job->run();
        job.reset();
        lock.lock();
        job_ended(key);
        continue;
      }
      if (stopping) break;
      me.called = false;
      idle.push_back(&me);
      me.wake.wait_for(lock, limits.idle, [&] { return me.called || stopping; });
      if (!me.called) {
        // Idle too long, or the queues end: this thread ends.
        std::erase(idle, &me);
        break;
      }
    }
    if (--threads == 0) ended.notify_all();
  }
};

BlockingQueues::BlockingQueues(BlockingLimits limits) : state_(std::make_shared<State>(limits)) {}

BlockingQueues::~BlockingQueues() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  for (IdleThread* t : state_->idle) t->wake.notify_one();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingQueues::submit(QueueKey queue, std::unique_ptr<BlockingJob> job) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  Queue& q = s.queues[queue.value];
  q.jobs.push_back(std::move(job));
  // Beyond the queue's share it waits for a call of its own queue to end.
  if (q.jobs.size() + q.running > s.limits.share) return;
  if (!q.ready) {
    q.ready = true;
    s.ready.push_back(queue.value);
  }
  if (s.find_thread(state_)) return;
  // At the bound: the next thread to finish a call takes it.
  if (s.threads > 0) return;
  // Not one thread could be made: the caller runs the call itself. It
  // blocks the caller's loop, but the call is done.
  std::unique_ptr<BlockingJob> mine = std::move(q.jobs.back());
  q.jobs.pop_back();
  if (q.jobs.empty()) {
    q.ready = false;
    std::erase(s.ready, queue.value);
    if (q.running == 0) s.queues.erase(queue.value);
  }
  lock.unlock();
  mine->run();
}

unsigned BlockingQueues::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

const BlockingLimits& BlockingQueues::limits() const { return state_->limits; }

namespace {

std::atomic<BlockingQueues*> instance{nullptr};
std::atomic<unsigned> calls_in_flight{0};

BlockingQueues& process_queues() {
  BlockingQueues* current = instance.load(std::memory_order_acquire);
  if (current) return *current;
  // A child made by fork has none of the threads: it makes queues of its
  // own at its first job. The old ones are left as they were (their lock
  // may have been held at the fork).
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] { instance.store(nullptr); });
  (void)registered;
  // Never destroyed: a thread stuck on a dead file system must not hold the
  // process at its exit.
  auto fresh = std::make_unique<BlockingQueues>(kBlockingLimits);
  if (instance.compare_exchange_strong(current, fresh.get(), std::memory_order_acq_rel))
    return *fresh.release();
  return *current;
}

class CloseJob final : public BlockingJob {
 public:
  explicit CloseJob(int fd) : fd_(fd) {}
  void run() noexcept override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

void submit_blocking(QueueKey queue, std::unique_ptr<BlockingJob> job) {
  process_queues().submit(queue, std::move(job));
}

unsigned blocking_share() { return kBlockingLimits.share; }

void close_blocking(QueueKey queue, int fd) {
  if (fd >= 0) submit_blocking(queue, std::make_unique<CloseJob>(fd));
}

unsigned blocking_calls_in_flight() { return calls_in_flight.load(std::memory_order_acquire); }

void detail::blocking_call_started() { calls_in_flight.fetch_add(1, std::memory_order_relaxed); }

void detail::blocking_call_done() { calls_in_flight.fetch_sub(1, std::memory_order_release); }

}  // namespace sys
