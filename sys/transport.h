// The transport under a connection: a socket, or an in-memory pipe that
// tests script, so that the connection loop, the response writer and the
// handlers behind them run without a network. One small struct that
// branches per call (a call is a system call or a wait, so the branch costs
// nothing beside it); no virtual calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "sys/event_loop.h"
#include "sys/io.h"

namespace sys {

// The peer side of an in-memory connection: what the peer sends, in pieces,
// and everything the server wrote. Lives on the loop's thread, as long as
// the connection.
class MemoryPipe {
 public:
  // The peer sends bytes: one arrival, of which a read takes what fits.
  void send(std::string_view bytes);
  // The peer closes its sending side once what it sent is read.
  void close_input();

  // Everything the server wrote, in order.
  const std::string& output() const { return output_; }
  // Takes what the server wrote so far.
  std::string take_output() { return std::exchange(output_, {}); }
  // Whether the server shut down its sending side, and whether it closed.
  bool output_shut() const { return output_shut_; }
  bool closed() const { return closed_; }
  // The output length at each read the server made: which bytes it wrote
  // before reading on.
  const std::vector<std::size_t>& output_at_reads() const { return output_at_reads_; }

 private:
  friend class Transport;
  using Wake = std::function<void()>;

  // Reads what is there without waiting: the count, 0 at the end of input,
  // or -1 when nothing has arrived yet.
  std::ptrdiff_t read_now(char* data, std::size_t size);
  bool readable() const { return !input_.empty() || input_closed_; }
  void wake_reader();

  std::deque<std::string> input_;
  std::size_t input_offset_ = 0;  // into input_.front()
  bool input_closed_ = false;
  Wake waiting_reader_;
  std::string output_;
  bool output_shut_ = false;
  bool closed_ = false;
  std::vector<std::size_t> output_at_reads_;
};

class Transport {
 public:
  using Executor = asio::io_context::executor_type;

  // An accepted socket (non-blocking), served on the context's loop.
  Transport(asio::io_context& context, int fd)
      : executor_(context.get_executor()), loop_(&EventLoop::of(context)) {
    readiness_.fd = fd;
    // A new connection's request seldom comes with its accept: the first
    // read waits for it (its registration then costs no failed read).
    readiness_.input_ready = false;
  }
  // An in-memory transport on the executor's loop.
  Transport(const Executor& executor, MemoryPipe& pipe) : executor_(executor), memory_(&pipe) {}
  // Movable only before its first wait: the loop knows it by address.
  Transport(Transport&& other) noexcept;
  Transport& operator=(Transport&&) = delete;
  ~Transport() { close_socket(); }

  Executor get_executor() const { return executor_; }

  // Whether a read may find bytes now: false after a read found the socket
  // empty, until it changes. In memory: whether the peer has sent more.
  bool input_may_be_waiting() const { return memory_ ? memory_->readable() : readiness_.input_ready; }

  // Completes once a read would find bytes or the end of input.
  template <typename Token>
  auto async_wait_readable(Token&& token) {
    if (!memory_) return loop_->async_wait_readable(readiness_, std::forward<Token>(token));
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) { after_arrival([h = std::move(handler)]() mutable { h(std::error_code()); }); },
        token);
  }

  // Completes once the transport takes more bytes (at once in memory).
  template <typename Token>
  auto async_wait_writable(Token&& token) {
    if (!memory_) return loop_->async_wait_writable(readiness_, std::forward<Token>(token));
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) {
          asio::post(executor_, [h = std::move(handler)]() mutable { h(std::error_code()); });
        },
        token);
  }

  // Completes after the delay.
  template <typename Token>
  auto async_sleep(std::chrono::milliseconds delay, Token&& token) {
    if (!memory_) return loop_->async_sleep(delay, std::forward<Token>(token));
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, delay](auto handler) {
          auto timer = std::make_shared<asio::steady_timer>(executor_, delay);
          timer->async_wait([timer, h = std::move(handler)](std::error_code ec) mutable { h(ec); });
        },
        token);
  }

  // The calls of sys/io.h, without waiting: "would block" comes back as an
  // error (sys::would_block), to be tried again once ready. A receive that
  // leaves the socket empty, or a send that fills it, says so to the loop.
  IoResult receive_some(std::span<char> to);
  IoResult send_all(std::string_view first, std::string_view second, More more);
  IoResult send_file(int fd, std::int64_t offset, std::int64_t count);
  void shutdown_send();
  void close();

 private:
  // Runs the step once the pipe has bytes or has ended (never inline: a
  // completion may not run inside its initiation).
  template <typename Step>
  void after_arrival(Step step) {
    auto shared = std::make_shared<Step>(std::move(step));
    MemoryPipe::Wake wake = [executor = executor_, shared] {
      asio::post(executor, [shared] { (*shared)(); });
    };
    if (memory_->readable()) wake();
    else memory_->waiting_reader_ = std::move(wake);
  }
  void close_socket();
  // Takes the outcome of a send on the socket.
  IoResult sent(IoResult r);

  Executor executor_;
  EventLoop* loop_ = nullptr;
  Readiness readiness_;
  MemoryPipe* memory_ = nullptr;
};

}  // namespace sys
