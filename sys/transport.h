// The transport under a connection: a socket, or an in-memory pipe that
// tests script, so that the connection loop, the response writer and the
// handlers behind them run without a network. One small struct that
// branches per call (a call is a system call or an asio operation, so the
// branch costs nothing beside it); no virtual calls.
#pragma once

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
#include <asio/generic/stream_protocol.hpp>
#include <asio/post.hpp>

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
  using Socket = asio::generic::stream_protocol::socket;

  explicit Transport(Socket socket) : socket_(std::move(socket)) {}
  // An in-memory transport on the executor's loop.
  Transport(const Socket::executor_type& executor, MemoryPipe& pipe) : socket_(executor), memory_(&pipe) {}

  Socket::executor_type get_executor() { return socket_.get_executor(); }

  // Reads what has arrived, waiting for something: completes with the count,
  // or with an error (asio::error::eof at the end of input).
  template <typename Token>
  auto async_read_some(char* data, std::size_t size, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, data, size](auto handler) {
          if (!memory_) {
            socket_.async_read_some(asio::buffer(data, size), std::move(handler));
            return;
          }
          after_arrival([this, data, size, h = std::move(handler)]() mutable {
            const std::ptrdiff_t n = memory_->read_now(data, size);
            if (n > 0) h(std::error_code(), static_cast<std::size_t>(n));
            else h(asio::error::make_error_code(asio::error::eof), std::size_t{0});
          });
        },
        token);
  }

  // Completes once a read would find bytes or the end of input.
  template <typename Token>
  auto async_wait_readable(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) {
          if (!memory_) {
            socket_.async_wait(asio::socket_base::wait_read, std::move(handler));
            return;
          }
          after_arrival([h = std::move(handler)]() mutable { h(std::error_code()); });
        },
        token);
  }

  // Completes once the transport takes more bytes (at once in memory).
  template <typename Token>
  auto async_wait_writable(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) {
          if (!memory_) {
            socket_.async_wait(asio::socket_base::wait_write, std::move(handler));
            return;
          }
          asio::post(socket_.get_executor(), [h = std::move(handler)]() mutable { h(std::error_code()); });
        },
        token);
  }

  // The calls of sys/io.h, without waiting: "would block" comes back as an
  // error (sys::would_block), to be tried again once ready.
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
    MemoryPipe::Wake wake = [executor = socket_.get_executor(), shared] {
      asio::post(executor, [shared] { (*shared)(); });
    };
    if (memory_->readable()) wake();
    else memory_->waiting_reader_ = std::move(wake);
  }

  Socket socket_;
  MemoryPipe* memory_ = nullptr;
};

}  // namespace sys
