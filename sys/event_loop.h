// One thread's event loop: the handlers queued in its io_context, the
// readiness of its sockets and its timers. The sockets are watched by an
// epoll descriptor of the loop's own, each registered once, edge-triggered,
// at its first wait: a socket that was read empty or written full needs no
// further call until it changes, so a request costs one receive, and a
// connection that waits costs nothing. Asio serves as the handler queue and
// the coroutine machinery; no Asio I/O object (socket, timer) may be made on
// a context that an EventLoop runs, as nothing would wake the loop for it.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>

#include "sys/descriptor.h"

namespace sys {

// One waiting completion handler, held in place: a coroutine's handler is a
// pointer or two, so a wait costs no allocation.
class WaitSlot {
 public:
  WaitSlot() = default;
  ~WaitSlot() { reset(); }
  WaitSlot(const WaitSlot&) = delete;
  WaitSlot& operator=(const WaitSlot&) = delete;

  bool empty() const { return complete_ == nullptr; }

  template <class Handler>
  void hold(Handler&& handler) {
    using H = std::decay_t<Handler>;
    static_assert(sizeof(H) <= kSize && alignof(H) <= alignof(std::max_align_t), "a larger handler");
    ::new (static_cast<void*>(storage_)) H(std::forward<Handler>(handler));
    complete_ = [](void* p, const std::error_code* ec) {
      // Out of the slot before it runs (or goes): it may end the slot's owner.
      H h(std::move(*std::launder(static_cast<H*>(p))));
      std::launder(static_cast<H*>(p))->~H();
      if (ec) std::move(h)(*ec);
    };
  }

  // Runs the handler with ec; the slot is empty (and may be gone) meanwhile.
  void complete(std::error_code ec) {
    if (auto f = std::exchange(complete_, nullptr)) f(storage_, &ec);
  }
  // Destroys the handler without running it.
  void reset() {
    if (auto f = std::exchange(complete_, nullptr)) f(storage_, nullptr);
  }

 private:
  static constexpr std::size_t kSize = 48;
  alignas(std::max_align_t) unsigned char storage_[kSize];
  void (*complete_)(void*, const std::error_code*) = nullptr;
};

// A socket as its loop sees it. Lives at one address from its first wait on.
struct Readiness {
  int fd = -1;
  // A listener that every loop watches: reported to one waiting loop at a
  // time, and for as long as connections wait (it is never read empty).
  bool shared_listener = false;
  std::uint32_t slot = 0;  // the loop's index + 1 while registered, else 0
  bool watching_output = false;
  // Whether bytes (or the end) may be waiting, and room to write: cleared by
  // a call that found none, set again by the loop when the socket changes.
  bool input_ready = true;
  bool output_ready = true;
  // The peer has finished sending (or the socket failed): reads go on until
  // they find the end, which no further report would announce.
  bool input_finished = false;
  WaitSlot reader;
  WaitSlot writer;
};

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

class EventLoop : public asio::execution_context::service {
 public:
  using key_type = EventLoop;
  static inline asio::execution_context::id id;

  // Makes the loop's descriptors; throws std::system_error without them.
  explicit EventLoop(asio::execution_context& context);
  ~EventLoop() override;

  // The loop of a context (made at the first call), or of an executor's.
  static EventLoop& of(asio::io_context& context) { return asio::use_service<EventLoop>(context); }

  // The loop that runs on the calling thread; null where none does.
  static EventLoop* current();

  // What wakes the loop of the executor's context; null when none runs it.
  template <class Executor>
  static std::shared_ptr<const WakeSignal> wake_signal_of(const Executor& executor) {
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    if (!asio::has_service<EventLoop>(context)) return nullptr;
    return asio::use_service<EventLoop>(context).wake_;
  }

  // Runs the context's handlers, the sockets' readiness and the timers on
  // the calling thread until stop().
  void run();
  // Stops the loop; any thread may call it.
  void stop();

  // Completes once the socket has input (or an error, or its end).
  template <class Token>
  auto async_wait_readable(Readiness& r, Token&& token) {
    return async_wait(r, false, std::forward<Token>(token));
  }
  // Completes once the socket takes bytes again (or has an error).
  template <class Token>
  auto async_wait_writable(Readiness& r, Token&& token) {
    return async_wait(r, true, std::forward<Token>(token));
  }
  // The socket is about to close: its waits end without running.
  void forget(Readiness& r);
  // The socket stays open, unwatched until its next wait.
  void unwatch(Readiness& r);

  // Completes after the delay.
  template <class Token>
  auto async_sleep(std::chrono::milliseconds delay, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, delay](auto handler) {
          auto slot = std::make_unique<WaitSlot>();
          slot->hold(std::move(handler));
          timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(slot));
        },
        token);
  }

 private:
  void shutdown() override;

  template <class Token>
  auto async_wait(Readiness& r, bool output, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, &r, output](auto handler) {
          const bool ready = output ? r.output_ready : r.input_ready;
          const std::error_code ec = ready ? std::error_code() : watch(r, output);
          if (ready || ec) {
            // Ready already (or not watchable): completes from the queue,
            // never inside its own start.
            asio::post(context_, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
            return;
          }
          (output ? r.writer : r.reader).hold(std::move(handler));
        },
        token);
  }

  // Registers the socket (once), or adds output to what it is watched for.
  std::error_code watch(Readiness& r, bool output);
  // Completes the waits that the harvested events and the timers allow.
  void dispatch();
  int next_timeout() const;

  asio::io_context& context_;
  Descriptor epoll_;
  std::shared_ptr<const WakeSignal> wake_;
  std::vector<Readiness*> slots_;    // registered sockets by index; null: free
  std::vector<std::uint32_t> free_;  // free indexes
  std::vector<epoll_event> events_;  // harvested, not yet dispatched
  std::size_t ready_count_ = 0;
  std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<WaitSlot>> timers_;
};

// Posts fn to the loop of the executor from another thread, and wakes that
// loop should it wait for its sockets. The caller must not touch the loop
// afterwards: once fn is queued, the loop may end at any time.
template <class Executor, class Fn>
void post_from_other_thread(const Executor& executor, Fn&& fn) {
  const std::shared_ptr<const WakeSignal> wake = EventLoop::wake_signal_of(executor);
  asio::post(executor, std::forward<Fn>(fn));
  if (wake) wake->wake();
}

}  // namespace sys
