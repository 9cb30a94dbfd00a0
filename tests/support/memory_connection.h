// One connection over the in-memory transport, on a loop of its own that
// the test runs: the test plays the peer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "http/connection.h"
#include "sys/blocking_pool.h"
#include "sys/transport.h"

namespace testing_support {

// One in-memory connection serving the handler; the test plays the peer.
class MemoryConnection {
 public:
  explicit MemoryConnection(http::Handler handler) : handler_(std::move(handler)) {
    http::start_memory_connection(io_, pipe_, handler_);
  }
  ~MemoryConnection() { pipe_.close_input(); }

  // The peer sends bytes; returns what the server wrote until it waits.
  std::string exchange(std::string_view bytes) {
    pipe_.send(bytes);
    return run();
  }
  // The peer closes its side; returns what the server wrote after that.
  std::string close_input() {
    pipe_.close_input();
    return run();
  }
  // Runs the loop until the connection waits (the coroutine keeps the
  // context busy, so it never runs out of work).
  // A call on the blocking threads counts as work: the loop waits for it.
  std::string run() {
    io_.restart();
    for (;;) {
      while (io_.poll() > 0) {
      }
      if (sys::blocking_calls_in_flight() == 0) break;
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return pipe_.take_output();
  }
  // Runs the loop for a while: for the wait before a slow close.
  void run_for(std::chrono::milliseconds time) {
    io_.restart();
    io_.run_for(time);
  }
  sys::MemoryPipe& pipe() { return pipe_; }

 private:
  asio::io_context io_;
  http::Handler handler_;
  sys::MemoryPipe pipe_;  // destroyed first: it ends a connection still waiting
};

}  // namespace testing_support
