// The readiness engine of one loop: its sockets' readiness and its timers.
// The sockets are watched by an epoll descriptor of the loop's own, each
// registered once, edge-triggered, at its first wait: a socket that was read
// empty or written full needs no further call until it changes, so a request
// costs one receive, and a connection that waits costs nothing. The loop
// context (sys/loop_context.h) owns one and runs it between the handlers of
// its queue.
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

// A socket as its loop sees it: whether it may be read or written now, and
// who waits for it. Only the loop and the socket's one owner (a stream, or
// the watch of a listener) touch it; it lives at one address from its first
// wait on.
class Readiness {
 public:
  explicit Readiness(int fd = -1) : fd_(fd) {}
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

 private:
  friend class EventLoop;
  friend class Stream;
  friend class ListenerWatch;

  int fd_ = -1;
  // A listener that every loop watches: reported to one waiting loop at a
  // time, and for as long as connections wait (it is never read empty).
  bool shared_listener_ = false;
  std::uint32_t slot_ = 0;  // the loop's index + 1 while registered, else 0
  bool watching_output_ = false;
  // Whether bytes (or the end) may be waiting, and room to write: cleared by
  // a call that found none, set again by the loop when the socket changes.
  bool input_ready_ = true;
  bool output_ready_ = true;
  // The peer has finished sending (or the socket failed): reads go on until
  // they find the end, which no further report would announce.
  bool input_finished_ = false;
  WaitSlot reader_;
  WaitSlot writer_;
};

class EventLoop {
 public:
  // Makes the loop's epoll descriptor and registers the wake descriptor;
  // throws std::system_error without them.
  explicit EventLoop(int wake_fd);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Holds the handler until the socket has input (or an error, or its
  // end): false, with the handler dropped, when it is ready already or
  // cannot be watched (ec says which); the caller then completes it.
  template <class Handler>
  bool hold_reader(Readiness& r, Handler&& handler, std::error_code& ec) {
    return hold(r, false, std::forward<Handler>(handler), ec);
  }
  // The same until the socket takes bytes again.
  template <class Handler>
  bool hold_writer(Readiness& r, Handler&& handler, std::error_code& ec) {
    return hold(r, true, std::forward<Handler>(handler), ec);
  }
  // The socket is about to close: its waits end without running.
  void forget(Readiness& r);
  // The socket stays open, unwatched until its next wait.
  void unwatch(Readiness& r);

  // Runs the handler after the delay.
  template <class Handler>
  void after(std::chrono::milliseconds delay, Handler&& handler) {
    auto slot = std::make_unique<WaitSlot>();
    slot->hold(std::forward<Handler>(handler));
    timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(slot));
  }

  // Waits for readiness or the next timer (or the wake descriptor), at
  // most limit_ms milliseconds (-1: no limit); then dispatch() completes
  // what it found.
  void wait(bool block, int limit_ms = -1);
  // Completes the waits that the harvested events and the due timers allow.
  void dispatch();
  // Drops every waiting handler without running it (the loop ends).
  void drop_waits();

 private:
  template <class Handler>
  bool hold(Readiness& r, bool output, Handler&& handler, std::error_code& ec) {
    const bool ready = output ? r.output_ready_ : r.input_ready_;
    ec = ready ? std::error_code() : watch(r, output);
    if (ready || ec) return false;
    (output ? r.writer_ : r.reader_).hold(std::forward<Handler>(handler));
    return true;
  }
  // Registers the socket (once), or adds output to what it is watched for.
  std::error_code watch(Readiness& r, bool output);
  int next_timeout() const;

  Descriptor epoll_;
  int wake_fd_;
  std::vector<Readiness*> slots_;    // registered sockets by index; null: free
  std::vector<std::uint32_t> free_;  // free indexes
  std::vector<epoll_event> events_;  // harvested, not yet dispatched
  std::size_t ready_count_ = 0;
  std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<WaitSlot>> timers_;
};

}  // namespace sys
