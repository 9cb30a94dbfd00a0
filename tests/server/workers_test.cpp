#include "server/workers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sys/loop_context.h"

namespace {

// The thread that runs a loop, found by running a task on it.
std::thread::id thread_of(sys::LoopContext& loop) {
  std::promise<std::thread::id> ran;
  std::future<std::thread::id> id = ran.get_future();
  sys::post_from_other_thread(loop.executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
  if (id.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return {};
  return id.get();
}

TEST(Workers, EachLoopRunsOnItsOwnThread) {
  server::Workers workers(3);
  ASSERT_EQ(workers.size(), 3u);
  std::vector<std::thread::id> threads;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    sys::LoopContext* loop = &workers.loop(i);
    std::thread::id id = thread_of(*loop);
    EXPECT_NE(id, std::thread::id()) << "loop does not run";
    EXPECT_NE(id, std::this_thread::get_id());
    // The same loop always runs on the same thread.
    EXPECT_EQ(thread_of(*loop), id);
    threads.push_back(id);
  }
  EXPECT_NE(threads[0], threads[1]);
  EXPECT_NE(threads[1], threads[2]);
  EXPECT_NE(threads[0], threads[2]);
}

TEST(Workers, DefaultsToOneLoopPerCore) {
  unsigned cores = std::thread::hardware_concurrency();
  server::Workers workers;
  EXPECT_EQ(workers.size(), cores == 0 ? 1u : cores);
  EXPECT_NE(thread_of(workers.loop(0)), std::thread::id());
}

TEST(Workers, IdleLoopsKeepRunningUntilDestroyed) {
  server::Workers workers(1);
  // Nothing queued for a while must not let the loop's run() return.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(thread_of(workers.loop(0)), std::thread::id());
}

}  // namespace
