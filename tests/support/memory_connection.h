// One connection over the in-memory stream, on a loop of its own that the
// test runs: the test plays the peer.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>

#include "http/connection.h"
#include "sys/blocking_pool.h"
#include "sys/loop_context.h"
#include "sys/memory_pipe.h"

namespace testing_support {

class MemoryConnection {
 public:
  explicit MemoryConnection(http::Handler handler) : handler_(std::move(handler)) {
    http::serve_memory_connection(loop(), pipe_, handler_);
  }
  // The peer closes its side and the connection runs to its end.
  ~MemoryConnection() {
    pipe_.close_input();
    read_all();
  }

  // The peer sends bytes; returns what the server wrote until it waits.
  std::string exchange(std::string_view bytes) {
    pipe_.send(bytes);
    return read_all();
  }
  // The peer closes its side; returns what the server wrote after that.
  std::string close_input() {
    pipe_.close_input();
    return read_all();
  }
  // Runs the loop until the connection waits, and takes what it wrote
  // meanwhile (which lets a server that waits for room go on).
  std::string run() {
    io_.restart();
    for (;;) {
      while (io_.poll() > 0) {
      }
      // A call on the blocking threads counts as work: the loop waits for it.
      if (sys::blocking_calls_in_flight() == 0) break;
      io_.run_one_for(std::chrono::milliseconds(10));
    }
    return pipe_.take_output();
  }
  // Runs and reads until the connection waits for its peer: with a limit on
  // the output, each round takes what the server could write.
  std::string read_all() {
    std::string all;
    for (;;) {
      const std::string got = run();
      if (got.empty()) break;
      all += got;
    }
    return all;
  }
  sys::MemoryPipe& pipe() { return pipe_; }
  sys::LoopContext& loop() { return sys::LoopContext::of(io_); }

 private:
  asio::io_context io_;
  http::Handler handler_;
  sys::MemoryPipe pipe_;
};

}  // namespace testing_support
