#include "sys/blocking_pool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace {

// Runs the loop until the calls are back; the loop may then be destroyed
// once their threads have let go of it too.
void run_until_calls_are_back(asio::io_context& loop) {
  loop.run();
  while (sys::blocking_calls_in_flight() != 0) std::this_thread::yield();
}

TEST(BlockingPool, CallRunsOffTheLoopAndResumesOnIt) {
  asio::io_context loop;
  std::thread::id loop_thread, call_thread, resumed_on;
  std::string got;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        loop_thread = std::this_thread::get_id();
        got = co_await sys::run_blocking(sys::device_queue(1), [&] {
          call_thread = std::this_thread::get_id();
          return std::string("done");
        });
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  run_until_calls_are_back(loop);  // the call is tracked work: run returns once it is back
  EXPECT_EQ(got, "done");
  EXPECT_NE(call_thread, loop_thread);
  EXPECT_EQ(resumed_on, loop_thread);
}

TEST(BlockingPool, FaultOfTheCallIsThrownInTheCaller) {
  asio::io_context loop;
  std::string caught;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        try {
          co_await sys::run_blocking(sys::device_queue(1),
                                     []() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      asio::detached);
  run_until_calls_are_back(loop);
  EXPECT_EQ(caught, "disk gone");
}

// A call that blocks holds only its own coroutine: the loop goes on with
// other work, and that work is what releases the call here.
TEST(BlockingPool, BlockedCallLeavesTheLoopFree) {
  asio::io_context loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool call_done = false;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        co_await sys::run_blocking(sys::device_queue(1), [&released] { released.wait(); });
        call_done = true;
      },
      asio::detached);
  asio::post(loop, [&] { release.set_value(); });
  run_until_calls_are_back(loop);
  EXPECT_TRUE(call_done);
}

// More calls than a queue's share: they wait in the queue, and all finish.
TEST(BlockingPool, MoreCallsThanTheShareAllFinish) {
  asio::io_context loop;
  const unsigned calls = sys::blocking_share() * 3;
  unsigned finished = 0;
  for (unsigned i = 0; i < calls; ++i) {
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          co_await sys::run_blocking(sys::device_queue(1), [] { std::this_thread::yield(); });
          ++finished;
        },
        asio::detached);
  }
  run_until_calls_are_back(loop);
  EXPECT_EQ(finished, calls);
}

// A child made by fork has none of its parent's threads: its calls must
// still run.
TEST(BlockingPool, ChildOfAForkRunsItsCalls) {
  asio::io_context warm;
  asio::co_spawn(
      warm, []() -> asio::awaitable<void> { co_await sys::run_blocking(sys::device_queue(1), [] {}); },
      asio::detached);
  run_until_calls_are_back(warm);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // a child whose call never ran dies here
    asio::io_context loop;
    int got = 0;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          got = co_await sys::run_blocking(sys::device_queue(1), [] { return 7; });
        },
        asio::detached);
    loop.run();
    ::_exit(got == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// A gate calls wait at until the test opens it.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    max_waiting_ = std::max(max_waiting_, waiting_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits (at most 10 s) until n calls wait at the gate; false if they never do.
  bool wait_for_waiting(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }
  int max_waiting() {
    std::lock_guard lock(mutex_);
    return max_waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int max_waiting_ = 0;
  bool open_ = false;
};

class Job final : public sys::BlockingJob {
 public:
  explicit Job(std::function<void()> fn) : fn_(std::move(fn)) {}
  void run() noexcept override { fn_(); }

 private:
  std::function<void()> fn_;
};

// Counts the calls that ended; waits for a number of them.
class Ended {
 public:
  std::function<void()> after(std::function<void()> fn) {
    return [this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

constexpr sys::QueueKey kStuck = sys::device_queue(1), kOther = sys::device_queue(2),
                        kThird = sys::device_queue(3);
constexpr sys::BlockingLimits kSmall{2, 4, std::chrono::seconds(30)};

// A file system whose calls never return holds its share of the threads
// and no more: the calls of another run meanwhile, and those of the stuck
// one beyond its share wait in its queue.
TEST(BlockingQueues, AStuckQueueHoldsOnlyItsShare) {
  Gate stuck;
  Ended ended;
  {
    sys::BlockingQueues queues(kSmall);
    for (int i = 0; i < 5; ++i)
      queues.submit(kStuck, std::make_unique<Job>(ended.after([&] { stuck.pass(); })));
    ASSERT_TRUE(stuck.wait_for_waiting(2));
    for (int i = 0; i < 6; ++i) queues.submit(kOther, std::make_unique<Job>(ended.after([] {})));
    EXPECT_TRUE(ended.wait_for(6)) << "the other queue's calls waited behind the stuck one";
    EXPECT_EQ(stuck.max_waiting(), 2) << "the stuck queue ran beyond its share";
    stuck.open();
    EXPECT_TRUE(ended.wait_for(11)) << "the stuck queue's calls did not all end once let go";
  }
  EXPECT_EQ(stuck.max_waiting(), 2);
}

// Threads are made as calls find none idle, up to the bound: beyond it a
// call waits for a thread to finish, even in a queue below its share.
TEST(BlockingQueues, ThreadsUpToTheBound) {
  Gate first, second;
  Ended ended;
  sys::BlockingQueues queues(kSmall);
  EXPECT_EQ(queues.threads(), 0u);
  for (int i = 0; i < 2; ++i)
    queues.submit(kStuck, std::make_unique<Job>(ended.after([&] { first.pass(); })));
  for (int i = 0; i < 2; ++i)
    queues.submit(kOther, std::make_unique<Job>(ended.after([&] { second.pass(); })));
  ASSERT_TRUE(first.wait_for_waiting(2));
  ASSERT_TRUE(second.wait_for_waiting(2));
  EXPECT_EQ(queues.threads(), 4u);
  std::atomic<bool> third_ran{false};
  queues.submit(kThird, std::make_unique<Job>(ended.after([&] { third_ran = true; })));
  EXPECT_EQ(queues.threads(), 4u);
  EXPECT_FALSE(third_ran);
  first.open();
  EXPECT_TRUE(ended.wait_for(3));
  EXPECT_TRUE(third_ran);
  second.open();
  EXPECT_TRUE(ended.wait_for(5));
}

// Threads with nothing to do end; the queues make new ones for later calls.
TEST(BlockingQueues, IdleThreadsEnd) {
  Ended ended;
  sys::BlockingQueues queues({2, 4, std::chrono::milliseconds(20)});
  Gate gate;
  for (int i = 0; i < 3; ++i)
    queues.submit(sys::device_queue(10 + i), std::make_unique<Job>(ended.after([&] { gate.pass(); })));
  ASSERT_TRUE(gate.wait_for_waiting(3));
  EXPECT_EQ(queues.threads(), 3u);
  gate.open();
  ASSERT_TRUE(ended.wait_for(3));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (queues.threads() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(queues.threads(), 0u);
  queues.submit(kOther, std::make_unique<Job>(ended.after([] {})));
  EXPECT_TRUE(ended.wait_for(4));
}

// Where not one thread can be made, the caller runs the call itself.
TEST(BlockingQueues, WithoutThreadsTheCallerRunsTheCall) {
  sys::BlockingQueues queues({2, 0, std::chrono::seconds(1)});
  std::thread::id ran_on;
  queues.submit(kOther, std::make_unique<Job>([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
