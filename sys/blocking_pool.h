// Threads that may block: on storage that is not in memory, on a slow or
// remote file system, on work that is long by nature. An event loop hands
// such a call here and goes on with its other connections; the coroutine that
// handed it resumes on its own loop when the call is done.
//
// Calls wait in queues, one per file system (sys/queue_key.h). A queue runs
// at most a share of the threads at once, so that a file system whose calls
// never return holds its share and no more: work for every other one still
// finds a thread. Threads are made when work finds none idle, up to a bound
// for the process, and end after a while with nothing to do.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "sys/loop_context.h"
#include "sys/queue_key.h"

namespace sys {

// One call to run on a blocking thread.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};

struct BlockingLimits {
  unsigned share;                  // threads one queue may hold at once
  unsigned bound;                  // threads at most, all queues together
  std::chrono::milliseconds idle;  // a thread with nothing to do this long ends
};

// The process's limits: eight stuck file systems still leave threads for
// the others.
inline constexpr BlockingLimits kBlockingLimits{8, 64, std::chrono::seconds(10)};

// Queues of blocking calls and the threads that run them.
class BlockingQueues {
 public:
  explicit BlockingQueues(BlockingLimits limits);
  // Ends the threads; nothing may be queued or running any more.
  ~BlockingQueues();
  BlockingQueues(const BlockingQueues&) = delete;
  BlockingQueues& operator=(const BlockingQueues&) = delete;

  // Queues the job behind the others of its queue. It starts at once when
  // its queue is within its share and a thread is idle or can be made;
  // when not one thread exists nor can be made (a process limit), it runs
  // in this call, on the caller's thread.
  void submit(QueueKey queue, std::unique_ptr<BlockingJob> job);

  // Threads alive now.
  unsigned threads() const;
  const BlockingLimits& limits() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Queues the job on the process's queues (made at the first job; a child
// made by fork makes its own).
void submit_blocking(QueueKey queue, std::unique_ptr<BlockingJob> job);

// Threads one queue of the process may hold at once.
unsigned blocking_share();

// Closes fd on a blocking thread of the queue, without waiting for it: the
// close of a file on a file system that may wait (it may flush to a server).
void close_blocking(QueueKey queue, int fd);

// Calls queued or running now (for tests that run a loop until it waits).
unsigned blocking_calls_in_flight();

namespace detail {
void blocking_call_started();
void blocking_call_done();

// The result of a call: a value, or only "done" for a call returning nothing.
template <class Result>
using CallSlot = std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>>;

// The job that runs fn, then posts the caller's completion to its loop.
template <class F, class Handler, class Home>
class BlockingCall final : public BlockingJob {
 public:
  using Result = std::invoke_result_t<F&>;
  BlockingCall(F& fn, CallSlot<Result>& result, std::exception_ptr& fault, Handler handler, Home home)
      : fn_(fn), result_(result), fault_(fault), handler_(std::move(handler)), home_(std::move(home)) {}

  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<Result>) {
        fn_();
        result_ = true;
      } else {
        result_.emplace(fn_());
      }
    } catch (...) {
      fault_ = std::current_exception();
    }
    // The work guard travels with the completion and ends on the loop: once
    // the completion is queued, the loop (and its context) may end at any
    // time, so this thread touches neither again.
    const auto loop = asio::prefer(home_, asio::execution::outstanding_work.untracked);
    sys::post_from_other_thread(
        loop, [handler = std::move(handler_), home = std::move(home_)]() mutable { std::move(handler)(); });
    blocking_call_done();
  }

 private:
  F& fn_;
  CallSlot<Result>& result_;
  std::exception_ptr& fault_;
  Handler handler_;
  Home home_;
};

template <class F>
struct StartBlockingCall {
  QueueKey queue;
  F& fn;
  CallSlot<std::invoke_result_t<F&>>& result;
  std::exception_ptr& fault;

  template <class Handler>
  void operator()(Handler handler) const {
    // Tracked work: the loop keeps running while the call is out.
    auto home =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    blocking_call_started();
    submit_blocking(queue, std::make_unique<BlockingCall<F, Handler, decltype(home)>>(
                               fn, result, fault, std::move(handler), std::move(home)));
  }
};

}  // namespace detail

// Runs fn() on a blocking thread of the queue and returns its result (or
// throws what it threw) on the calling coroutine's loop. fn must not touch
// the loop's objects: only what the call needs, which the suspended caller
// keeps alive.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(QueueKey queue, F fn) {
  // g++ 12 destroys a lambda passed by value to a coroutine twice: what it
  // holds must not mind (references, descriptors, offsets, views).
  static_assert(std::is_trivially_destructible_v<F>, "capture by reference: the caller waits for the call");
  using Result = std::invoke_result_t<F&>;
  detail::CallSlot<Result> result{};
  std::exception_ptr fault;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      detail::StartBlockingCall<F>{queue, fn, result, fault}, asio::use_awaitable);
  if (fault) std::rethrow_exception(fault);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

}  // namespace sys
