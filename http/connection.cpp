#include "http/connection.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "http/arrival.h"
#include "http/body_reader.h"
#include "http/buffer_pool.h"
#include "http/framing.h"
#include "http/refusal.h"
#include "http/request_parser.h"
#include "http/response_writer.h"
#include "http/token.h"
#include "sys/blocking_pool.h"
#include "sys/io.h"
#include "sys/log_sink.h"

namespace http {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A file is sent at most this many bytes at a time.
constexpr std::int64_t kSendFileWindow = 4 << 20;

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

std::atomic<int>& open_connections() {
  thread_local std::atomic<int> count{0};
  return count;
}

Connection::Connection(sys::Transport transport, std::string peer, const Handler& handler)
    : transport_(std::move(transport)), handler_(handler), peer_(std::move(peer)) {
  open_connections().fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
  open_connections().fetch_sub(1, std::memory_order_relaxed);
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
  const sys::IoResult r = transport_.receive_some({in_, kConnBufferSize});
  if (r.count > 0) {
    in_end_ = r.count;
    received_at_ = arrival_stamp();
    prefetched_ = static_cast<std::int64_t>(r.count);
  } else if (!sys::would_block(r.error)) {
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
  if (room == 0) {
    ec = std::make_error_code(std::errc::no_buffer_space);
    co_return 0;
  }
  for (;;) {
    // A read only when bytes may be there: after one that left the socket
    // empty, the loop says when more arrive.
    if (transport_.input_may_be_waiting()) {
      const sys::IoResult r = transport_.receive_some({in_ + in_end_, room});
      if (r.count > 0) {
        in_end_ += r.count;
        received_at_ = arrival_stamp();
        co_return r.count;
      }
      if (!sys::would_block(r.error)) {
        ec = r.error ? r.error : asio::error::eof;
        input_ended_ = true;
        co_return 0;
      }
    }
    auto [err] = co_await transport_.async_wait_readable(use_tuple);
    if (err) {
      ec = err;
      input_ended_ = true;
      co_return 0;
    }
  }
}

asio::awaitable<void> Connection::wait_writable() {
  auto [err] = co_await transport_.async_wait_writable(use_tuple);
  if (err) write_error_ = err;
}

bool Connection::sent(const sys::IoResult& r) {
  if (!r.error) return true;
  if (sys::would_block(r.error)) return false;
  write_error_ = r.error;
  return true;
}

asio::awaitable<void> Connection::send_pair(std::string_view first, std::string_view second, sys::More more) {
  while (!write_error_) {
    const sys::IoResult r = transport_.send_all(first, second, more);
    sys::advance(first, second, r.count);
    if (sent(r)) break;
    co_await wait_writable();
  }
}

bool Connection::put(std::string_view bytes) {
  if (write_error_) return true;
  if (bytes.size() > kConnBufferSize - out_len_) return false;
  if (!out_) out_ = acquire_buffer();
  std::memcpy(out_ + out_len_, bytes.data(), bytes.size());
  out_len_ += bytes.size();
  return true;
}

char* Connection::out_space(std::size_t n) {
  if (write_error_ || n > kConnBufferSize - out_len_) return nullptr;
  if (!out_) out_ = acquire_buffer();
  return out_ + out_len_;
}

bool Connection::flush_now(sys::More more) {
  if (out_len_ == 0) return true;
  std::string_view first(out_, out_len_), second;
  const sys::IoResult r = write_error_ ? sys::IoResult{} : transport_.send_all(first, second, more);
  sys::advance(first, second, r.count);
  if (write_error_ || sent(r)) {
    out_len_ = 0;
    return true;
  }
  // Keep what is left at the start of the buffer for send.
  std::memmove(out_, first.data(), first.size());
  out_len_ = first.size();
  return false;
}

asio::awaitable<void> Connection::send(std::string_view bytes, sys::More more) {
  // The buffer's bytes stay in place until sent: nothing else writes to
  // this connection meanwhile.
  const std::string_view held(out_, out_len_);
  out_len_ = 0;
  co_await send_pair(held, bytes, more);
}

asio::awaitable<void> Connection::write_now(std::string_view bytes) {
  if (!put(bytes)) {
    co_await send(bytes);
  } else if (!flush_now()) {
    co_await send();
  }
}

asio::awaitable<std::int64_t> Connection::send_file(int fd, sys::QueueKey queue, std::int64_t offset,
                                                    std::int64_t count) {
  std::int64_t total = 0;
  std::int64_t checked_until = offset;  // pages up to here were found in memory
  while (count > 0 && !write_error_) {
    // Sent a window at a time, each brought into memory first by a blocking
    // thread when it is not there: a send never waits on storage.
    const std::int64_t window = std::min(count, kSendFileWindow);
    if (offset >= checked_until) {
      if (!sys::pages_cached(fd, offset, window))
        co_await sys::run_blocking(queue, [=] { sys::load_pages(fd, offset, window); });
      checked_until = offset + window;
    }
    const sys::IoResult r = transport_.send_file(fd, offset, std::min(window, checked_until - offset));
    const auto n = static_cast<std::int64_t>(r.count);
    total += n;
    offset += n;
    count -= n;
    if (r.error == sys::Errc::file_ended_early) break;
    if (!r.error) continue;  // the window went whole
    if (sent(r)) break;      // a failure
    co_await wait_writable();
  }
  co_return total;
}

asio::awaitable<void> Connection::write_raw(std::string_view bytes) {
  return send_pair(bytes, {}, sys::More::no);
}

void Connection::close_now() { transport_.close(); }

asio::awaitable<void> Connection::close_slowly() {
  if (!flush_now()) co_await send();
  transport_.shutdown_send();
  co_await transport_.async_sleep(std::chrono::milliseconds(500), use_tuple);
  close_now();
}

asio::awaitable<void> Connection::skip_crlf_after_post() {
  while (buffered().size() < 4) {
    std::error_code ec;
    std::size_t n =
        co_await fill(static_cast<std::size_t>(std::min<std::int64_t>(budget_, kConnBufferSize)), ec);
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
    std::size_t n =
        co_await fill(static_cast<std::size_t>(std::min<std::int64_t>(budget_, kConnBufferSize)), ec);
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
    // Every byte of the head was in by the last receive.
    req.arrival = received_at_;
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

// Connections of this thread with a task (not parked). With one alone there
// are no other heads to read first.
thread_local int connection_tasks = 0;

struct TaskCount {
  TaskCount() { ++connection_tasks; }
  ~TaskCount() { --connection_tasks; }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
};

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
  const TaskCount counted;
  try {
    // One record for every request of this run; a parked connection keeps none.
    Request req;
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
          sys::Transport& transport = c.transport_;
          transport.async_wait_readable([conn = std::move(self)](std::error_code) mutable {
            auto executor = conn->transport_.get_executor();
            asio::co_spawn(executor, serve(std::move(conn), true), asio::detached);
          });
          co_return;
        }
        co_await c.await_request();
      }
      bool more = co_await c.serve_request(req);
      if (!more) co_return;
      if (c.buffered().empty()) c.release_idle_buffers();
    }
  } catch (const std::exception&) {
    // A fault outside any handler (out of memory, say) ends only this
    // connection; the socket closes with it.
  }
}

asio::awaitable<bool> Connection::serve_request(Request& req) {
  if (!co_await read_request(req)) co_return false;
  const RequestInFlight in_flight;
  // The heads that arrived with this one are read before any is served:
  // requests of one turn for the same path can then share one look at the
  // file system, which they may only if they had arrived before it began.
  if (connection_tasks > 1) co_await asio::post(transport_.get_executor(), asio::use_awaitable);
  BodyReader::Kind kind = BodyReader::Kind::none;
  if (req.chunked && req.method != "HEAD") kind = BodyReader::Kind::chunked;
  else if (req.content_length > 0) kind = BodyReader::Kind::fixed;
  BodyReader body(*this, req, kind, req.content_length);
  req.body = &body;
  ResponseWriter writer(*this, req, body);

  std::string_view expect = req.header.get("Expect");
  if (has_token(expect, "100-continue")) {
    if (req.at_least(1, 1) && req.content_length != 0) body.expect_continue();
  } else if (!expect.empty()) {
    writer.header().set("Connection", "close");
    writer.write_status(417);
    co_await writer.finish();
    co_await body.close(writer.framing().look_for_body_end);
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
    // The request ends as every other does: its body is read to its end
    // (within the usual limit) so that the client sees the stream end, not a
    // reset, then what is buffered goes out and the connection closes.
    co_await body.close(looks_for_body_end(req));
    if (!flush_now()) co_await send();
    close_now();
    co_return false;
  }

  // Awaited only when they must wait: most replies go out whole at once.
  if (!writer.try_finish()) co_await writer.finish();
  if (!body.try_close(writer.framing().look_for_body_end))
    co_await body.close(writer.framing().look_for_body_end);
  req.body = nullptr;
  ExchangeOutcome outcome = writer.outcome();
  outcome.body_closed_early = body.closed_early();
  switch (end_of_exchange(writer.framing(), outcome)) {
    case Ending::keep: co_return true;
    case Ending::close_slowly: co_await close_slowly(); co_return false;
    case Ending::close: close_now(); co_return false;
  }
  co_return false;
}

void serve_connection(asio::io_context& context, int fd, const sockaddr_storage& peer_addr,
                      const Handler& handler) {
  // Nothing here may end the process: a connection the loop cannot take is
  // closed, and only it is lost.
  bool taken = false;  // the transport owns fd and closes it
  try {
    // The address the accept call gave, else the system's answer.
    const int family = peer_addr.ss_family;
    std::string peer =
        family == AF_INET || family == AF_INET6 ? format_peer_address(peer_addr) : peer_address(fd);
    sys::Transport transport(context, fd);
    taken = true;
    auto conn = std::make_unique<Connection>(std::move(transport), std::move(peer), handler);
    asio::co_spawn(context, Connection::serve(std::move(conn), false), asio::detached);
  } catch (const std::exception&) {
    if (!taken) ::close(fd);
  }
}

void start_connection(asio::io_context& context, int fd, const sockaddr_storage& peer_addr,
                      const Handler& handler) {
  sys::post_from_other_thread(context.get_executor(), [&context, fd, peer_addr, &handler] {
    serve_connection(context, fd, peer_addr, handler);
  });
}

void start_memory_connection(asio::io_context& context, sys::MemoryPipe& pipe, const Handler& handler) {
  auto conn = std::make_unique<Connection>(sys::Transport(context.get_executor(), pipe), "memory:0", handler);
  asio::co_spawn(context, Connection::serve(std::move(conn), false), asio::detached);
}

}  // namespace http
