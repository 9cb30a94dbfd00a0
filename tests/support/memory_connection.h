// Connections over the in-memory stream, on a loop that the test runs on
// its own thread: the test plays the peer, and decides when the server runs.
// Header-only, so that any suite can use it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "http/connection.h"
#include "support/reply.h"
#include "sys/blocking_pool.h"
#include "sys/loop_context.h"
#include "sys/memory_pipe.h"

namespace testing_support {

// Serves an in-memory connection whose peer is the pipe, on the loop (run
// by the caller), as the server serves an accepted socket. The pipe must
// outlive the connection.
inline void serve_memory_connection(sys::LoopContext& loop, sys::MemoryPipe& pipe,
                                    const http::Handler& handler) {
  auto conn = std::make_unique<http::Connection>(loop, pipe, handler);
  asio::co_spawn(loop.io(), http::Connection::serve(std::move(conn), false), asio::detached);
}

// A loop that runs only when the test runs it, on the test's thread. It
// must outlive the connections on it.
class MemoryLoop {
 public:
  sys::LoopContext& context() { return sys::LoopContext::of(io_); }
  // Runs the loop until every connection on it waits for its peer (or for
  // something the test releases).
  void run() {
    io_.restart();
    for (;;) {
      while (io_.poll() > 0) {
      }
      // A call on the blocking threads counts as work: the loop waits for
      // it. (Its thread counts it done only after posting its completion,
      // so the count may lag the completion a little: a short wait.)
      if (sys::blocking_calls_in_flight() == 0) break;
      io_.run_one_for(std::chrono::milliseconds(1));
    }
  }

 private:
  asio::io_context io_;
};

// One connection over the in-memory stream.
class MemoryConnection {
 public:
  // On a loop of its own.
  explicit MemoryConnection(http::Handler handler)
      : handler_(std::move(handler)), own_loop_(std::make_unique<MemoryLoop>()), loop_(*own_loop_) {
    serve_memory_connection(loop(), pipe_, handler_);
  }
  // On a loop shared with other connections.
  MemoryConnection(MemoryLoop& loop, http::Handler handler) : handler_(std::move(handler)), loop_(loop) {
    serve_memory_connection(this->loop(), pipe_, handler_);
  }
  // The peer closes its side and the connection runs to its end.
  ~MemoryConnection() {
    pipe_.close_input();
    read_all();
  }
  MemoryConnection(const MemoryConnection&) = delete;
  MemoryConnection& operator=(const MemoryConnection&) = delete;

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
    loop_.run();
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
  // Whether the peer has seen the end of the server's output: the server
  // shut down its sending side, or closed.
  bool ended() const { return pipe_.output_shut() || pipe_.closed(); }

  sys::MemoryPipe& pipe() { return pipe_; }
  sys::LoopContext& loop() { return loop_.context(); }

 private:
  http::Handler handler_;
  sys::MemoryPipe pipe_;
  // Declared last: a loop of its own goes first, with whatever task of the
  // connection it still holds, while the pipe and the handler are there.
  std::unique_ptr<MemoryLoop> own_loop_;
  MemoryLoop& loop_;
};

// A client of an in-memory connection that reads what the server wrote
// reply by reply, as Client (support/test_server.h) reads a socket. Each
// call runs the server until it waits.
class MemoryClient {
 public:
  explicit MemoryClient(http::Handler handler) : connection_(std::move(handler)) {}
  MemoryClient(MemoryLoop& loop, http::Handler handler) : connection_(loop, std::move(handler)) {}

  // Sends the bytes; the server answers as far as it can.
  void send(std::string_view bytes) { pending_ += connection_.exchange(bytes); }
  // Reads one reply; head_only for replies without body (HEAD, 304, 204, 1xx).
  // A reply the server has not finished comes back not complete.
  Reply read_reply(bool head_only = false) {
    pending_ += connection_.read_all();
    return take_reply(pending_, head_only);
  }
  // Everything the server wrote and the client has not read yet.
  std::string read_all() {
    pending_ += connection_.read_all();
    return std::exchange(pending_, {});
  }
  // Whether the server has ended its output (shut down or closed).
  bool closed_by_server() {
    pending_ += connection_.read_all();
    return connection_.ended();
  }
  // The client closes its sending side.
  void shutdown_write() { pending_ += connection_.close_input(); }
  MemoryConnection& connection() { return connection_; }

 private:
  MemoryConnection connection_;
  std::string pending_;
};

}  // namespace testing_support
