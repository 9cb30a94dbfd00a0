// An in-process server on an ephemeral loopback port, and a raw client, for
// socket-level tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "http/connection.h"
#include "support/reply.h"
#include "sys/loop_context.h"

namespace testing_support {

// Serves the handler on 127.0.0.1:<port> until destroyed, with connections
// handed in turn to the given number of worker threads.
class TestServer {
 public:
  explicit TestServer(http::Handler handler, unsigned threads = 1);
  ~TestServer();
  std::uint16_t port() const { return port_; }

  // Runs fn with the server's i-th loop on that loop's thread, between two
  // of its handlers, and returns what fn returned: how a test looks at a
  // loop's state, or acts on it, while the loop runs.
  template <class F>
  std::invoke_result_t<F&, sys::LoopContext&> on_loop(F fn, std::size_t i = 0);

 private:
  sys::LoopContext& loop(std::size_t i);
  struct State;
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

// A raw client connection with a read timeout.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes);
  // Reads one reply; head_only for replies without body (HEAD, 304, 204, 1xx).
  Reply read_reply(bool head_only = false);
  // Reads everything until the server closes (or the timeout passes).
  std::string read_all();
  // Whether the server has closed the connection (reads end within the timeout).
  bool closed_by_server(int timeout_ms = 2000);
  void shutdown_write();
  // Waits until the server's side has acknowledged every byte sent, which
  // it does once they are in its socket (for at most 5 s); whether it has.
  bool wait_until_received();
  int fd() const { return fd_; }

 private:
  bool fill(int timeout_ms);
  int fd_ = -1;
  std::string pending_;
};

// Checks the condition until it holds, for at most 5 s: whether it held.
// For a wait on another thread's progress that no event announces.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

template <class F>
std::invoke_result_t<F&, sys::LoopContext&> TestServer::on_loop(F fn, std::size_t i) {
  using Result = std::invoke_result_t<F&, sys::LoopContext&>;
  sys::LoopContext& l = loop(i);
  auto task =
      std::make_shared<std::packaged_task<Result()>>([&l, fn = std::move(fn)]() mutable { return fn(l); });
  std::future<Result> result = task->get_future();
  sys::post_from_other_thread(l.executor(), [task] { (*task)(); });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    throw std::runtime_error("the server's loop did not run the call");
  return result.get();
}

// Sends the bytes on a new connection and returns everything the server
// writes until it closes the connection.
std::string exchange(std::uint16_t port, std::string_view request);

}  // namespace testing_support
