#include "http/connection.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "http/body_reader.h"
#include "http/buffer_pool.h"
#include "http/refusal.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "http/token.h"
#include "sys/log_sink.h"

namespace http {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A request head may take this many bytes from the socket.
constexpr std::int64_t kReadBudget = 1048576 + 4096;

// A diagnostic trace of the calling task, cut at 64 KiB.
std::string diagnostic_trace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  if (out.size() > 65536) out.resize(65536);
  return out;
}

}  // namespace

std::string peer_address(int fd, int* family) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  if (family) *family = ss.ss_family;
  return format_peer_address(ss);
}

std::string format_peer_address(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  unsigned port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    std::string out = "[" + std::string(host);
    char zone[IF_NAMESIZE];
    if (a->sin6_scope_id != 0 && if_indextoname(a->sin6_scope_id, zone)) out += "%" + std::string(zone);
    return out + "]:" + std::to_string(port);
  }
  return "?";
}

Connection::Connection(Socket socket, std::string peer, const Handler& handler)
    : socket_(std::move(socket)), handler_(handler), peer_(std::move(peer)) {}

Connection::~Connection() {
  release_buffer(in_);
  release_buffer(out_);
}

void Connection::release_idle_buffers() {
  if (in_ && in_begin_ == in_end_) {
    release_buffer(in_);
    in_ = nullptr;
    in_begin_ = in_end_ = 0;
  }
  if (out_ && out_len_ == 0) {
    release_buffer(out_);
    out_ = nullptr;
  }
}

void Connection::read_available() {
  if (!in_) in_ = acquire_buffer();
  in_begin_ = in_end_ = 0;
  ssize_t n;
  do {
    n = ::recv(socket_.native_handle(), in_, kConnBufferSize, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    in_end_ = static_cast<std::size_t>(n);
    prefetched_ = n;
  } else if (n == 0 || errno != EAGAIN) {
    input_ended_ = true;
  }
}

asio::awaitable<std::size_t> Connection::fill(std::size_t cap, std::error_code& ec) {
  if (input_ended_) {
    ec = asio::error::eof;
    co_return 0;
  }
  if (!in_) in_ = acquire_buffer();
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  if (in_end_ == kConnBufferSize && in_begin_ > 0) {
    std::memmove(in_, in_ + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  std::size_t room = std::min(cap, kConnBufferSize - in_end_);
  if (room == 0) co_return 0;
  auto [err, n] = co_await socket_.async_read_some(asio::buffer(in_ + in_end_, room), use_tuple);
  if (err || n == 0) {
    ec = err ? err : asio::error::eof;
    input_ended_ = true;
    co_return 0;
  }
  in_end_ += n;
  co_return n;
}

asio::awaitable<void> Connection::wait_writable() {
  auto [err] = co_await socket_.async_wait(asio::socket_base::wait_write, use_tuple);
  if (err) write_error_ = err;
}

asio::awaitable<void> Connection::send_all(const char* data, std::size_t size, int flags) {
  while (size > 0 && !write_error_) {
    ssize_t n = ::send(socket_.native_handle(), data, size, MSG_NOSIGNAL | flags);
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      co_await wait_writable();
      continue;
    }
    write_error_ = std::error_code(errno, std::system_category());
  }
}

asio::awaitable<void> Connection::write_out(std::string_view bytes) {
  if (write_error_) co_return;
  if (!out_) out_ = acquire_buffer();
  if (bytes.size() <= kConnBufferSize - out_len_) {
    std::memcpy(out_ + out_len_, bytes.data(), bytes.size());
    out_len_ += bytes.size();
    co_return;
  }
  // Too large for the buffer: send what it holds and the bytes together.
  iovec iov[2] = {{out_, out_len_}, {const_cast<char*>(bytes.data()), bytes.size()}};
  std::size_t total = out_len_ + bytes.size();
  out_len_ = 0;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  std::size_t sent = 0;
  while (sent < total && !write_error_) {
    ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        co_await wait_writable();
        continue;
      }
      write_error_ = std::error_code(errno, std::system_category());
      break;
    }
    sent += static_cast<std::size_t>(n);
    std::size_t skip = static_cast<std::size_t>(n);
    while (msg.msg_iovlen > 0 && skip >= msg.msg_iov[0].iov_len) {
      skip -= msg.msg_iov[0].iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + skip;
      msg.msg_iov[0].iov_len -= skip;
    }
  }
}

asio::awaitable<void> Connection::flush_out(bool more) {
  if (out_len_ == 0) co_return;
  std::size_t n = out_len_;
  out_len_ = 0;
  co_await send_all(out_, n, more ? MSG_MORE : 0);
}

asio::awaitable<std::int64_t> Connection::send_file(int fd, std::int64_t offset, std::int64_t count) {
  std::int64_t sent = 0;
  off_t off = offset;
  while (count > 0 && !write_error_) {
    std::size_t chunk = static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 30));
    ssize_t n = ::sendfile(socket_.native_handle(), fd, &off, chunk);
    if (n > 0) {
      sent += n;
      count -= n;
      continue;
    }
    if (n == 0) break;  // the file ended early
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      co_await wait_writable();
      continue;
    }
    write_error_ = std::error_code(errno, std::system_category());
  }
  co_return sent;
}

asio::awaitable<void> Connection::write_raw(std::string_view bytes) {
  co_await send_all(bytes.data(), bytes.size());
}

void Connection::close_now() {
  std::error_code ignored;
  socket_.close(ignored);
}

asio::awaitable<void> Connection::close_slowly() {
  co_await flush_out();
  ::shutdown(socket_.native_handle(), SHUT_WR);
  asio::steady_timer timer(socket_.get_executor(), std::chrono::milliseconds(500));
  co_await timer.async_wait(use_tuple);
  close_now();
}

asio::awaitable<void> Connection::skip_crlf_after_post() {
  while (buffered().size() < 4) {
    std::error_code ec;
    std::size_t n = co_await fill(static_cast<std::size_t>(std::min<std::int64_t>(budget_, kConnBufferSize)), ec);
    if (n == 0) break;
    budget_ -= static_cast<std::int64_t>(n);
  }
  std::string_view b = buffered();
  std::size_t skip = 0;
  while (skip < 4 && skip < b.size() && (b[skip] == '\r' || b[skip] == '\n')) ++skip;
  consume(skip);
}

asio::awaitable<bool> Connection::read_request(Request& req) {
  // Bytes read while waiting for this head count against its budget.
  budget_ = kReadBudget - prefetched_;
  prefetched_ = 0;
  long_head_.clear();
  if (previous_was_post_) co_await skip_crlf_after_post();

  std::size_t scanned = 0;
  bool at_eof = false;
  bool line_checked = false;
  std::size_t head_len = std::string_view::npos;
  std::optional<HeadFailure> failure;
  for (;;) {
    std::string_view view = long_head_.empty() ? buffered() : std::string_view(long_head_);
    head_len = find_head_end(view, scanned);
    if (head_len != std::string_view::npos) break;
    // A bad request line is refused without waiting for the rest of the head.
    if (!line_checked && view.find('\n') != std::string_view::npos) {
      line_checked = true;
      failure = check_request_line(view, req);
      if (failure) break;
    }
    scanned = view.size();
    if (budget_ == 0) {
      at_eof = true;
      break;
    }
    if (long_head_.empty() && buffered().size() == kConnBufferSize) {
      // The head outgrew the input buffer: collect it apart.
      long_head_.assign(buffered());
      consume(buffered().size());
    }
    std::error_code ec;
    std::size_t n = co_await fill(static_cast<std::size_t>(std::min<std::int64_t>(budget_, kConnBufferSize)), ec);
    budget_ -= static_cast<std::int64_t>(n);
    if (!long_head_.empty()) {
      long_head_.append(buffered());
      consume(buffered().size());
    }
    if (n == 0) {
      at_eof = true;
      break;
    }
  }

  if (!failure) {
    std::string_view head;
    if (long_head_.empty()) head = buffered();
    else head = long_head_;
    if (head_len != std::string_view::npos) head = head.substr(0, head_len);
    failure = parse_request_head(head, at_eof, req);
  }
  if (!failure) {
    if (long_head_.empty()) {
      consume(head_len);
    } else {
      // Bytes after the head go back into the (now empty) input buffer.
      std::string_view rest = std::string_view(long_head_).substr(head_len);
      if (!in_) in_ = acquire_buffer();
      in_begin_ = 0;
      in_end_ = rest.size();
      std::memcpy(in_, rest.data(), rest.size());
      // An idle connection keeps no memory of a large head.
      std::string().swap(long_head_);
    }
    previous_was_post_ = req.method == "POST";
    co_return true;
  }

  if (failure->budget_applies && budget_ == 0) {
    co_await write_raw(refusal_reply(431));
    co_await close_slowly();
    co_return false;
  }
  if (failure->status != HeadFailure::kNoReply)
    co_await write_raw(refusal_reply(failure->status, failure->text, failure->body));
  close_now();
  co_return false;
}

namespace {

// Connections of this thread waiting for a request with their buffers held.
// Beyond kIdleWithBuffers of them, an idle connection parks: it gives its
// buffers back and waits with no task until its next request arrives.
thread_local int idle_with_buffers = 0;

}  // namespace

asio::awaitable<void> Connection::await_request() {
  // Read the first bytes into the buffer; a request that follows a reply
  // closely arrives with no wait at all.
  ++idle_with_buffers;
  std::error_code ec;
  std::size_t n = co_await fill(kConnBufferSize, ec);
  --idle_with_buffers;
  prefetched_ = static_cast<std::int64_t>(n);
}

asio::awaitable<void> Connection::serve(std::unique_ptr<Connection> self, bool woken) {
  Connection& c = *self;
  try {
    for (;;) {
      if (woken && c.buffered().empty() && !c.input_ended_) {
        // Woken by the next request's arrival: its bytes are taken at once,
        // so the buffer is used and given back in this same turn.
        c.read_available();
      }
      woken = false;
      if (c.buffered().empty() && !c.input_ended_) {
        if (idle_with_buffers >= kIdleWithBuffers) {
          // Park: no buffer, no task, only a readiness wait that starts
          // serving again when the next request arrives.
          c.release_idle_buffers();
          Socket& socket = c.socket_;
          socket.async_wait(asio::socket_base::wait_read, [conn = std::move(self)](std::error_code) mutable {
            auto executor = conn->socket_.get_executor();
            asio::co_spawn(executor, serve(std::move(conn), true), asio::detached);
          });
          co_return;
        }
        co_await c.await_request();
      }
      bool more = co_await c.serve_request();
      if (!more) co_return;
      if (c.buffered().empty()) c.release_idle_buffers();
    }
  } catch (const std::exception&) {
    // A fault outside any handler (out of memory, say) ends only this
    // connection; the socket closes with it.
  }
}

asio::awaitable<bool> Connection::serve_request() {
  Request req;
  if (!co_await read_request(req)) co_return false;
  req.remote_addr = peer_;
  BodyReader::Kind kind = BodyReader::Kind::none;
  if (req.chunked && req.method != "HEAD") kind = BodyReader::Kind::chunked;
  else if (req.content_length > 0) kind = BodyReader::Kind::fixed;
  BodyReader body(*this, req, kind, req.content_length);
  req.body = &body;
  ResponseWriter writer(*this, req, body);

  std::string_view expect = req.header.get("Expect");
  if (has_token(expect, "100-continue")) {
    if (req.at_least(1, 1) && req.content_length != 0) body.wrap_continue(&writer);
  } else if (!expect.empty()) {
    writer.header().set("Connection", "close");
    writer.write_status(417);
    co_await writer.finish();
    close_now();
    co_return false;
  }

  std::string fault;
  try {
    co_await handler_(writer, req);
  } catch (const std::exception& e) {
    fault = e.what();
    if (fault.empty()) fault = "unknown fault";
  } catch (...) {
    fault = "unknown fault";
  }
  if (!fault.empty()) {
    sys::log_line("http: panic serving " + peer_ + ": " + fault + "\n" + diagnostic_trace());
    co_await flush_out();
    close_now();
    co_return false;
  }

  co_await writer.finish();
  if (!writer.should_reuse()) {
    if (writer.body_limit_hit() || body.closed_early() || req.must_close) co_await close_slowly();
    else close_now();
    co_return false;
  }
  co_return true;
}

void start_connection(asio::io_context& context, int fd, const sockaddr_storage& peer_addr, const Handler& handler) {
  // The socket is registered with the loop on the loop's own thread.
  asio::post(context, [&context, fd, peer_addr, &handler] {
    // Nothing here may end the process: a connection the loop cannot take
    // is closed, and only it is lost.
    bool taken = false;  // the socket object owns fd and closes it
    try {
      // The address the accept call gave, else the system's answer.
      int family = peer_addr.ss_family;
      std::string peer = family == AF_INET || family == AF_INET6 ? format_peer_address(peer_addr)
                                                                 : peer_address(fd, &family);
      if (family != AF_INET) family = AF_INET6;
      // A socket (not a plain descriptor) lets the loop skip the read that
      // would only find nothing after a request was taken whole.
      Connection::Socket socket(context);
      std::error_code ec;
      socket.assign(asio::generic::stream_protocol(family, IPPROTO_TCP), fd, ec);
      if (ec) {
        ::close(fd);
        return;
      }
      taken = true;
      auto conn = std::make_unique<Connection>(std::move(socket), std::move(peer), handler);
      asio::co_spawn(context, Connection::serve(std::move(conn), false), asio::detached);
    } catch (const std::exception&) {
      if (!taken) ::close(fd);
    }
  });
}

}  // namespace http
