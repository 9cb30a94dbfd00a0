// A listening socket as one loop watches it. Every loop may watch the same
// listener: the kernel reports each arrival to one waiting loop, and keeps
// reporting it for as long as connections wait (the listener is never
// "read empty").
#pragma once

#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>

#include "sys/event_loop.h"
#include "sys/loop_context.h"

namespace sys {

class ListenerWatch {
 public:
  // Watches the listener fd (not owned) from the loop.
  ListenerWatch(LoopContext& loop, int fd) : loop_(loop), readiness_(fd) {
    readiness_.shared_listener_ = true;
    readiness_.input_ready_ = false;
  }
  ~ListenerWatch() { loop_.events().unwatch(readiness_); }
  ListenerWatch(const ListenerWatch&) = delete;
  ListenerWatch& operator=(const ListenerWatch&) = delete;

  // Completes once a connection may be waiting (or the watch failed).
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) {
          std::error_code ec;
          if (loop_.events().hold_reader(readiness_, std::move(handler), ec)) return;
          asio::post(loop_.executor(),
                     asio::bind_allocator(frames::Allocator<void>(),
                                          [h = std::move(handler), ec]() mutable { std::move(h)(ec); }));
        },
        token);
  }

  // Stops watching while this loop may not accept: the kernel would report
  // the listener at every turn meanwhile. The next wait watches again.
  void pause() { loop_.events().unwatch(readiness_); }

 private:
  LoopContext& loop_;
  Readiness readiness_;
};

}  // namespace sys
