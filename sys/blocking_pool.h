// A few threads that may block: on storage that is not in memory, on a slow
// or remote file system, on work that is long by nature. An event loop hands
// such a call here and goes on with its other connections; the coroutine that
// handed it resumes on its own loop when the call is done.
#pragma once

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

namespace sys {

// One call to run on a blocking thread.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};

// Queues the job for the pool. The threads are made at the first job; their
// number is fixed (a few per core) and never grows with the load: jobs wait
// in the queue when all are busy. When not one thread could be made (a
// process limit), the job runs in this call, on the caller's thread.
void submit_blocking(std::unique_ptr<BlockingJob> job);

// The number of threads of the pool.
unsigned blocking_threads();

// Calls queued or running now (for tests that run a loop until it waits).
unsigned blocking_calls_in_flight();

namespace detail {
void blocking_call_done();
}

namespace detail {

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
  F& fn;
  CallSlot<std::invoke_result_t<F&>>& result;
  std::exception_ptr& fault;

  template <class Handler>
  void operator()(Handler handler) const {
    // Tracked work: the loop keeps running while the call is out.
    auto home =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    submit_blocking(std::make_unique<BlockingCall<F, Handler, decltype(home)>>(
        fn, result, fault, std::move(handler), std::move(home)));
  }
};

}  // namespace detail

// Runs fn() on a blocking thread and returns its result (or throws what it
// threw) on the calling coroutine's loop. fn must not touch the loop's
// objects: only what the call needs, which the suspended caller keeps alive.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  // g++ 12 destroys a lambda passed by value to a coroutine twice: what it
  // holds must not mind (references, descriptors, offsets, views).
  static_assert(std::is_trivially_destructible_v<F>, "capture by reference: the caller waits for the call");
  using Result = std::invoke_result_t<F&>;
  detail::CallSlot<Result> result{};
  std::exception_ptr fault;
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      detail::StartBlockingCall<F>{fn, result, fault}, asio::use_awaitable);
  if (fault) std::rethrow_exception(fault);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}

}  // namespace sys
