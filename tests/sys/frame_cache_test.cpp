#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sys/frame_recycling.h"
#include "sys/loop_context.h"

namespace sys {
namespace {

using namespace std::chrono_literals;

// A block as another thread makes it, from the heap, for the cache to take in.
void* heap_block(std::size_t size) { return ::operator new(FrameCache::heap_bytes(size)); }

TEST(FrameCache, ReleasesTheClassesNoTakeAskedForInTwoPeriods) {
  FrameCache cache;
  constexpr std::size_t kFrame = 100;    // a class of 128 bytes
  constexpr std::size_t kHandler = 200;  // a class of 256 bytes
  std::vector<void*> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(cache.take(kFrame));
  for (void* f : frames) cache.give(f, kFrame);
  // Handed over from other threads, and never taken here.
  for (int i = 0; i < 10; ++i) cache.give(heap_block(kHandler), kHandler);
  EXPECT_EQ(cache.kept_bytes(), 3 * 128u + 10 * 256u);
  cache.trim();
  EXPECT_EQ(cache.kept_bytes(), 3 * 128u) << "the handlers go, the frames in use stay";

  // A period in which two frames at most were taken at once: in a small
  // cache, the classes in use keep every block.
  void* a = cache.take(kFrame);
  void* b = cache.take(kFrame);
  EXPECT_EQ(cache.kept_bytes(), 128u) << "taken from the cache";
  cache.give(a, kFrame);
  cache.give(b, kFrame);
  cache.trim();
  EXPECT_EQ(cache.kept_bytes(), 3 * 128u);

  // Two periods in which nothing was taken.
  cache.trim();
  EXPECT_EQ(cache.kept_bytes(), 3 * 128u);
  cache.trim();
  EXPECT_EQ(cache.kept_bytes(), 0u);
}

TEST(FrameCache, AboveItsBoundKeepsTwiceWhatTheTakesOfTwoPeriodsNeeded) {
  FrameCache cache;
  // A burst left 10,000 frames of one class (about 2.5 MiB).
  std::vector<void*> frames;
  for (int i = 0; i < 10000; ++i) frames.push_back(cache.take(200));
  for (void* f : frames) cache.give(f, 200);
  cache.trim();
  EXPECT_EQ(cache.kept_bytes(), 10000 * 256u);
  // Then two periods of turns that need 100 at once.
  const auto period = [&] {
    for (int turn = 0; turn < 3; ++turn) {
      frames.clear();
      for (int i = 0; i < 100; ++i) frames.push_back(cache.take(200));
      for (void* f : frames) cache.give(f, 200);
    }
    cache.trim();
  };
  period();
  EXPECT_EQ(cache.kept_bytes(), 10000 * 256u) << "the period before needed them all";
  period();
  EXPECT_EQ(cache.kept_bytes(), 200 * 256u) << "twice what the turns need";
}

TEST(FrameCache, BlocksOfOtherClassesNeverCrowdOutTheOnesInUse) {
  FrameCache cache;
  // A megabyte of handlers from other threads, then a frame that the loop
  // takes and gives back turn after turn: it is kept, not made anew each time.
  for (int i = 0; i < 4096; ++i) cache.give(heap_block(200), 200);
  const std::size_t handlers = cache.kept_bytes();
  void* frame = cache.take(100);
  cache.give(frame, 100);
  EXPECT_EQ(cache.kept_bytes(), handlers + 128);
  EXPECT_EQ(cache.take(100), frame);
  cache.give(frame, 100);
}

// The voluntary context switches of a thread of this process so far.
long voluntary_switches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  ADD_FAILURE() << "no voluntary_ctxt_switches for thread " << tid;
  return -1;
}

TEST(FrameCache, AnIdleLoopGivesItsBlocksBackThenSleeps) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under the sanitizers every block comes from the heap";
#endif
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  LoopContext& loop = LoopContext::of(context);
  std::thread thread([&] { loop.run(); });
  const auto on_loop = [&](auto fn) {
    std::packaged_task<std::size_t()> task(fn);
    auto result = task.get_future();
    post_from_other_thread(context.get_executor(), [&task] { task(); });
    EXPECT_EQ(result.wait_for(5s), std::future_status::ready);
    return result.get();
  };
  // A burst's frames, given back to the loop that runs on this thread.
  constexpr std::size_t kBlock = 4000;
  constexpr std::size_t kBurst = 100;
  const std::size_t kept = on_loop([] {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBurst; ++i) blocks.push_back(frames::allocate(kBlock));
    for (void* b : blocks) frames::deallocate(b, kBlock);
    return std::size_t{0};
  });
  EXPECT_EQ(kept, 0u);
  const std::size_t burst = kBurst * FrameCache::heap_bytes(kBlock);
  EXPECT_GE(on_loop([&loop] { return loop.frames().kept_bytes(); }), burst);
  // Nothing else happens on the loop but these looks at it (whose own small
  // blocks come and go); within three trim periods the burst's blocks go.
  std::size_t left = burst;
  for (int i = 0; i < 50 && left >= burst; ++i) {
    std::this_thread::sleep_for(100ms);
    left = on_loop([&loop] { return loop.frames().kept_bytes(); });
  }
  EXPECT_LT(left, FrameCache::heap_bytes(kBlock));
  // Then the loop, with nothing to do and nothing worth a trim, sleeps
  // until something comes: it does not wake for trim periods.
  const auto tid = static_cast<pid_t>(on_loop([] { return static_cast<std::size_t>(::gettid()); }));
  std::this_thread::sleep_for(200ms);  // the end of that turn
  const long before = voluntary_switches(tid);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(voluntary_switches(tid), before) << "an idle loop woke up";
  loop.stop();
  thread.join();
}

}  // namespace
}  // namespace sys
