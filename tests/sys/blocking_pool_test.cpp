#include "sys/blocking_pool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace {

TEST(BlockingPool, CallRunsOffTheLoopAndResumesOnIt) {
  asio::io_context loop;
  std::thread::id loop_thread, call_thread, resumed_on;
  std::string got;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        loop_thread = std::this_thread::get_id();
        got = co_await sys::run_blocking([&] {
          call_thread = std::this_thread::get_id();
          return std::string("done");
        });
        resumed_on = std::this_thread::get_id();
      },
      asio::detached);
  loop.run();  // returns only once the call came back: it is tracked work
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
          co_await sys::run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
        } catch (const std::runtime_error& e) {
          caught = e.what();
        }
      },
      asio::detached);
  loop.run();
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
        co_await sys::run_blocking([released] { released.wait(); });
        call_done = true;
      },
      asio::detached);
  asio::post(loop, [&] { release.set_value(); });
  loop.run();
  EXPECT_TRUE(call_done);
}

// More blocked calls than threads: they wait in the queue, and all finish.
TEST(BlockingPool, MoreCallsThanThreadsAllFinish) {
  asio::io_context loop;
  const unsigned calls = sys::blocking_threads() * 3;
  unsigned finished = 0;
  for (unsigned i = 0; i < calls; ++i) {
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          co_await sys::run_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
          ++finished;
        },
        asio::detached);
  }
  loop.run();
  EXPECT_EQ(finished, calls);
}

// A child made by fork has none of its parent's threads: its calls must
// still run.
TEST(BlockingPool, ChildOfAForkRunsItsCalls) {
  asio::io_context warm;
  asio::co_spawn(
      warm, []() -> asio::awaitable<void> { co_await sys::run_blocking([] {}); }, asio::detached);
  warm.run();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(10);  // a child whose call never ran dies here
    asio::io_context loop;
    int got = 0;
    asio::co_spawn(
        loop, [&]() -> asio::awaitable<void> { got = co_await sys::run_blocking([] { return 7; }); },
        asio::detached);
    loop.run();
    ::_exit(got == 7 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
