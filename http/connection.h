// The connection loop: the keep-alive loop of one connection. It reads a
// request head, hands the request to the handler, has the reply completed
// and sent whole, and decides whether the connection carries another
// request. The stream under it does the reading and the sending.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "http/handler.h"
#include "http/head_reader.h"
#include "http/peer_address.h"
#include "http/request.h"
#include "sys/frame_recycling.h"
#include "sys/loop_context.h"
#include "sys/memory_pipe.h"
#include "sys/stream.h"

namespace http {

class Connection {
 public:
  // An accepted socket (non-blocking) and its peer as the accept call gave
  // it (family AF_UNSPEC: asked of the system if a log line needs it).
  Connection(sys::LoopContext& loop, int fd, const sockaddr_storage& peer, const Handler& handler,
             sys::Stream::FirstBytes first);
  // An in-memory connection whose peer is the pipe (which must outlive it).
  Connection(sys::LoopContext& loop, sys::MemoryPipe& pipe, const Handler& handler);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Records come from the loop's recycled blocks, as its coroutine frames do.
  static void* operator new(std::size_t size) { return sys::frames::allocate(size); }
  static void operator delete(void* record, std::size_t size) { sys::frames::deallocate(record, size); }

  // Serves requests until the connection ends (then deletes it), or parks
  // it while it is idle: it then waits with no task and no buffer, and is
  // served again (woken) when its next request arrives. Never throws.
  static asio::awaitable<void> serve(std::unique_ptr<Connection> self, bool woken);

 private:
  // Serves one request into the record; false when the connection has ended.
  asio::awaitable<bool> serve_request(Request& req);
  // Waits for the next request's first bytes.
  asio::awaitable<void> await_request();
  // Completes the reply and sends it whole.
  asio::awaitable<void> complete_reply(ResponseWriter& writer);
  // Sends the bytes, then closes (slowly: after a half-close and a wait,
  // for a client that may still be sending).
  asio::awaitable<void> send_and_close(std::string_view bytes, bool slowly);
  asio::awaitable<void> close_slowly();
  // The peer's address, for a log line.
  std::string peer() const;

  sys::Stream stream_;
  HeadReader heads_;
  const Handler& handler_;
  PeerAddress peer_;
};

// Serves the accepted socket fd on the loop (the calling thread's), on a
// task of its own; the connection closes when the task ends.
// first: whether its first bytes came with its accept.
void serve_connection(sys::LoopContext& loop, int fd, const sockaddr_storage& peer, const Handler& handler,
                      sys::Stream::FirstBytes first);

}  // namespace http
