// Everything one event loop owns, in one object: its handler queue (an Asio
// io_context, which also resumes the coroutines), the readiness of its
// sockets and its timers, its pool of connection buffers, the counts of its
// connections, the arrival clock, and the per-loop state of the layers above
// (sys::LoopContext::local). A connection reaches it from its stream; no
// state of a loop lives in thread-locals. No Asio I/O object (socket, timer)
// may be made on its io_context: nothing would wake the loop for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include "sys/buffer_pool.h"
#include "sys/descriptor.h"
#include "sys/event_loop.h"
#include "sys/spares.h"

namespace sys {

// Wakes a loop from another thread. Shared, so that a thread that has posted
// to a loop can still wake it when the loop ends meanwhile.
class WakeSignal {
 public:
  explicit WakeSignal(Descriptor fd) : fd_(std::move(fd)) {}
  void wake() const;
  int fd() const { return fd_.get(); }

 private:
  Descriptor fd_;
};

namespace detail {
std::size_t next_local_index();
}  // namespace detail

// The blocks of a loop's coroutine frames and queued handlers, kept by size
// class (sys/frame_recycling.h): as many of each class as the loop's turns
// have needed at once. At the end of each trim period, a class that no
// take asked for in that period and the one before goes back to the heap
// (blocks handed over from other threads, such as the handlers that
// blocking threads queue, are often of classes this loop never takes), and
// while the cache still holds more than a bound, so do the blocks of the
// other classes beyond twice what their takes of the two periods needed at
// once (what a burst left), as with the loop's spares (sys/spares.h).
class FrameCache {
 public:
  FrameCache() = default;
  ~FrameCache();
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  // Makes cache the one of the calling thread (null: none); returns the one
  // before.
  static FrameCache* attach(FrameCache* cache);

  void* take(std::size_t size);
  void give(void* block, std::size_t size);
  // Ends a trim period (see above).
  void trim();
  // Whether a trim may release what is worth a trim period: up to
  // kUntrimmedBytes the cache keeps its blocks without one, so that an idle
  // loop, which takes a block for each of its own turns, can sleep.
  bool holds_surplus() const { return kept_bytes_ > kUntrimmedBytes; }
  // The bytes of the blocks kept.
  std::size_t kept_bytes() const { return kept_bytes_; }
  // What the heap is asked for a block of size: its class's size, so that
  // any loop can keep it.
  static std::size_t heap_bytes(std::size_t size) {
    const std::size_t c = class_of(size);
    return c < kClasses ? class_bytes(c) : size;
  }

 private:
  struct Block {
    Block* next;
  };
  static constexpr std::size_t kGranule = 64;
  static constexpr std::size_t kClasses = 64;  // blocks up to 4 KiB
  // Up to this many bytes, the classes in use keep every block.
  static constexpr std::size_t kKeptBytes = 1024 * 1024;
  static constexpr std::size_t kUntrimmedBytes = 64 * 1024;
  static std::size_t class_of(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGranule; }
  static std::size_t class_bytes(std::size_t c) { return (c + 1) * kGranule; }

  Block* free_[kClasses] = {};
  std::size_t count_[kClasses] = {};
  // The fewest blocks of each class kept at any time since the last trim:
  // that many were needed by none of its takes; and the same in the period
  // before, of the blocks still kept.
  std::size_t unused_[kClasses] = {};
  std::size_t unused_earlier_[kClasses] = {};
  bool taken_[kClasses] = {};  // since the last trim
  bool taken_earlier_[kClasses] = {};
  std::size_t kept_bytes_ = 0;
};

class LoopContext : public asio::execution_context::service {
 public:
  using key_type = LoopContext;
  using Executor = asio::io_context::executor_type;
  static inline asio::execution_context::id id;

  // Makes the loop's descriptors; throws std::system_error without them.
  explicit LoopContext(asio::execution_context& context);
  ~LoopContext() override;

  // The loop context of an io_context (made at the first call).
  static LoopContext& of(asio::io_context& context) { return asio::use_service<LoopContext>(context); }
  // The loop context of an executor's io_context, where one was made.
  template <class AnyExecutor>
  static LoopContext* of_executor(const AnyExecutor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    return asio::has_service<LoopContext>(context) ? &asio::use_service<LoopContext>(context) : nullptr;
  }

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  EventLoop& events() { return events_; }
  const FrameCache& frames() const { return frames_; }
  BufferPool& buffers() { return buffers_; }

  // Runs the queued handlers, the sockets' readiness and the timers on the
  // calling thread until stop().
  void run();
  // Stops the loop; any thread may call it.
  void stop();
  // What wakes the loop from another thread.
  const std::shared_ptr<const WakeSignal>& wake_signal() const { return wake_; }

  // Completes after the delay.
  template <class Token>
  auto async_sleep(std::chrono::milliseconds delay, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, delay](auto handler) { events_.after(delay, std::move(handler)); }, token);
  }

  // The arrival clock orders the arrival of requests against the start of
  // file-system work done on this loop: a stamp taken when bytes arrive is
  // the number of ticks before them, and each piece of work that begins
  // ticks once. Work stamped s may answer a request stamped a exactly when
  // a < s: the request had arrived whole before the work began.
  std::uint64_t arrival_stamp() const { return ticks_; }
  std::uint64_t tick() { return ++ticks_; }

  // Connections of this loop, for sharing new ones out evenly; any thread
  // may read the count.
  std::atomic<int>& open_connections() { return open_connections_; }
  // Connections of this loop with a task (not parked), and of those the
  // ones waiting for a request with their buffers held.
  int serving = 0;
  int idle_with_buffers = 0;
  // Connections accepted together whose tasks are still to start, their
  // first bytes in: a request served meanwhile lets them be read first.
  int connections_starting = 0;
  // Requests of this loop received whole and not yet answered.
  int requests_in_flight = 0;

  // The per-loop state of type T of a layer above (default-constructed at
  // the first call, destroyed with the loop).
  template <class T>
  T& local() {
    static const std::size_t index = detail::next_local_index();
    if (index >= locals_.size()) locals_.resize(index + 1);
    std::unique_ptr<LocalBase>& p = locals_[index];
    if (!p) {
      auto made = std::make_unique<Local<T>>();
      // Spares are trimmed with the frame cache.
      if constexpr (std::is_base_of_v<Trimmed, T>) trimmed_.push_back(&made->value);
      p = std::move(made);
    }
    return static_cast<Local<T>*>(p.get())->value;
  }

 private:
  struct LocalBase {
    virtual ~LocalBase() = default;
  };
  template <class T>
  struct Local final : LocalBase {
    T value{};
  };

  void shutdown() override;
  // Ends the trim period of the frame cache and the spares when it is over;
  // returns how long the loop may wait before the next one ends, in
  // milliseconds (-1: no limit, nothing is kept that is worth a trim).
  int trim_kept();

  FrameCache frames_;              // first made, last gone: what the others hold goes back to it
  std::int64_t next_trim_ms_ = 0;  // when the trim period ends, on the coarse monotonic clock
  asio::io_context& io_;
  std::shared_ptr<const WakeSignal> wake_;
  EventLoop events_;
  BufferPool buffers_;
  std::uint64_t ticks_ = 0;
  std::atomic<int> open_connections_{0};
  std::vector<std::unique_ptr<LocalBase>> locals_;
  std::vector<Trimmed*> trimmed_;  // the locals that are
};

// Posts fn to the loop of the executor from another thread, and wakes that
// loop should it wait for its sockets. The caller must not touch the loop
// afterwards: once fn is queued, the loop may end at any time.
template <class Executor, class Fn>
void post_from_other_thread(const Executor& executor, Fn&& fn) {
  LoopContext* loop = LoopContext::of_executor(executor);
  const std::shared_ptr<const WakeSignal> wake = loop ? loop->wake_signal() : nullptr;
  asio::post(executor, std::forward<Fn>(fn));
  if (wake) wake->wake();
}

}  // namespace sys
