// The connection loop: reads requests from one TCP connection, refuses the
// malformed ones, hands the others to the handler and finishes their replies.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "http/handler.h"
#include "http/request.h"
#include "sys/queue_key.h"
#include "sys/transport.h"

namespace http {

// Size of the input buffer and of the connection output buffer.
inline constexpr std::size_t kConnBufferSize = 4096;

// Per-connection state shared by the loop, the body reader and the response
// writer. Everything here lives on the connection's thread: no locks.
class Connection {
 public:
  // The transport of an accepted connection, and its peer's address text.
  Connection(sys::Transport transport, std::string peer, const Handler& handler);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves requests until the connection ends (then deletes it) or parks
  // it while idle; woken: the connection was parked and has bytes waiting.
  // Never throws.
  static asio::awaitable<void> serve(std::unique_ptr<Connection> self, bool woken);

  // Bytes received and not yet consumed.
  std::string_view buffered() const { return {in_ + in_begin_, in_end_ - in_begin_}; }
  void consume(std::size_t n) { in_begin_ += n; }
  // Reads more bytes into the input buffer (at most cap); returns the count.
  // It returns 0 only with ec set: at the end of input, on a read failure,
  // or with no_buffer_space when the buffer is full of unconsumed bytes.
  asio::awaitable<std::size_t> fill(std::size_t cap, std::error_code& ec);

  // Output. put and flush_now never wait; send does what they could not.
  // Copies the bytes into the connection output buffer when they fit;
  // false, with nothing copied, when they do not. After a write failure
  // bytes are dropped.
  bool put(std::string_view bytes);
  // Free space in the connection output buffer.
  std::size_t room() const { return kConnBufferSize - out_len_; }
  // n bytes of free space in the output buffer to fill in place, then
  // out_commit what was filled; null when they do not fit (or after a
  // write failure, when bytes are dropped).
  char* out_space(std::size_t n);
  void out_commit(std::size_t n) { out_len_ += n; }
  // Sends what the output buffer holds without waiting; false when bytes are
  // left for send. More::yes lets the kernel hold the bytes back for the
  // file that follows.
  bool flush_now(sys::More more = sys::More::no);
  // Sends what the output buffer holds, then the bytes, waiting as needed.
  asio::awaitable<void> send(std::string_view bytes = {}, sys::More more = sys::More::no);
  // Sends the bytes at once, after what the output buffer holds.
  asio::awaitable<void> write_now(std::string_view bytes);
  // Sends count bytes of the file from offset straight to the socket; returns
  // the bytes sent (fewer when the file ended early or a write failed). The
  // file is on local storage; pages not in memory are read first on a
  // blocking thread of the queue (its file system's).
  asio::awaitable<std::int64_t> send_file(int fd, sys::QueueKey queue, std::int64_t offset,
                                          std::int64_t count);
  // The first error met while writing to the socket, if any.
  const std::error_code& write_error() const { return write_error_; }

  const std::string& peer() const { return peer_; }

 private:
  // Serves one request into the record; false when the connection has ended.
  asio::awaitable<bool> serve_request(Request& req);
  // Waits for the next request's first bytes, holding no buffer while idle
  // when this thread already has many connections waiting with theirs.
  asio::awaitable<void> await_request();
  asio::awaitable<bool> read_request(Request& req);
  void release_idle_buffers();
  // Reads what the socket holds now into the empty input buffer, without
  // waiting; marks the input ended at its end or on a failure.
  void read_available();
  asio::awaitable<void> skip_crlf_after_post();
  asio::awaitable<void> write_raw(std::string_view bytes);
  // Waits until the socket takes more bytes; a failure becomes the write error.
  asio::awaitable<void> wait_writable();
  // Sends first and then second, waiting as needed; a failure becomes the
  // write error.
  asio::awaitable<void> send_pair(std::string_view first, std::string_view second, sys::More more);
  // Takes the outcome of a send: false when it would block (wait, then go
  // on), true when done or failed.
  bool sent(const sys::IoResult& r);
  asio::awaitable<void> close_slowly();
  void close_now();

  sys::Transport transport_;
  const Handler& handler_;
  std::string peer_;
  char* in_ = nullptr;  // pooled input buffer of kConnBufferSize bytes, or none
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  char* out_ = nullptr;  // pooled output buffer of kConnBufferSize bytes, or none
  std::size_t out_len_ = 0;
  std::int64_t prefetched_ = 0;     // bytes of the next head read while waiting for it
  std::uint64_t received_at_ = 0;   // arrival stamp of the last bytes received
  std::string long_head_;           // a head that outgrew the input buffer
  bool previous_was_post_ = false;  // a POST may leave a stray CR LF before the next head
  std::int64_t budget_ = 0;         // bytes the current head may still take from the socket
  bool input_ended_ = false;
  std::error_code write_error_;
};

// Serves the accepted socket fd on the given context, whose loop is the
// calling thread's, on a task of its own; the connection closes when the
// task ends.
// peer_addr is the peer's address as the accept call gave it (family
// AF_UNSPEC when it did not: it is then asked of the system).
void serve_connection(asio::io_context& context, int fd, const sockaddr_storage& peer_addr,
                      const Handler& handler);

// The same from another thread: the connection is handed to the context's
// loop.
// peer_addr is the peer's address as the accept call gave it (family
// AF_UNSPEC when it did not: it is then asked of the system).
void start_connection(asio::io_context& context, int fd, const sockaddr_storage& peer_addr,
                      const Handler& handler);

// The connections open on the calling thread. Other threads may read the
// count through the reference (to share connections out evenly).
std::atomic<int>& open_connections();

// Starts serving an in-memory connection whose peer is the pipe, on the
// context (run by the caller). The pipe must outlive the connection.
void start_memory_connection(asio::io_context& context, sys::MemoryPipe& pipe, const Handler& handler);

// The text form of the socket's peer address: host:port, an IPv6 host in
// square brackets, an IPv4-mapped address as plain IPv4.
// When family is given, it receives the address family of the connection.
std::string peer_address(int fd, int* family = nullptr);
// The same text form for an address in hand.
std::string format_peer_address(const sockaddr_storage& addr);

}  // namespace http
