#include "sys/buffer_pool.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "sys/loop_context.h"

namespace sys {
namespace {

using namespace std::chrono_literals;

// Takes n buffers and gives them all back; returns the pool's size then.
std::size_t take_and_give_back(BufferPool& pool, std::size_t n) {
  std::vector<char*> taken;
  for (std::size_t i = 0; i < n; ++i) taken.push_back(pool.acquire());
  for (char* b : taken) pool.release(b);
  return pool.pooled();
}

TEST(BufferPool, ABusyLoopKeepsItsBuffersWhileItNeedsThemThenGivesTheSurplusBack) {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  LoopContext& loop = LoopContext::of(context);
  BufferPool& pool = loop.buffers();
  std::thread thread([&] { loop.run(); });
  auto on_loop = [&](auto fn) {
    std::packaged_task<std::size_t()> task(fn);
    auto result = task.get_future();
    post_from_other_thread(context.get_executor(), [&task] { task(); });
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
    return result.get();
  };
  // A turn that served 300 connections: the next one finds their buffers.
  EXPECT_EQ(on_loop([&] { return take_and_give_back(pool, 300); }), 300u);
  EXPECT_EQ(on_loop([&] { return take_and_give_back(pool, 300); }), 300u) << "buffers mapped again";
  // Then the loop goes idle, and within three of its trim periods the
  // surplus leaves.
  std::size_t left = 300;
  for (int i = 0; i < 250 && left == 300; ++i) {
    std::this_thread::sleep_for(20ms);
    left = on_loop([&] { return pool.pooled(); });
  }
  EXPECT_LT(left, 300u);
  EXPECT_GE(left, static_cast<std::size_t>(kIdleWithBuffers));
  loop.stop();
  thread.join();
}

TEST(BufferPool, WithoutALoopTheSurplusLeavesAtOnce) {
  BufferPool pool(false);
  EXPECT_LT(take_and_give_back(pool, 300), 300u);
}

}  // namespace
}  // namespace sys
