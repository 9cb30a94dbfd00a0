#include "http/connection.h"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include <asio/bind_allocator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/allocator.hpp>
#include <asio/post.hpp>
#include <asio/require.hpp>
#include <asio/use_awaitable.hpp>

#include "http/body_reader.h"
#include "http/framing.h"
#include "http/response_writer.h"
#include "http/token.h"
#include "sys/log_sink.h"
#include "sys/spares.h"

namespace http {

namespace {

// A diagnostic trace of the calling task, cut at 64 KiB.
std::string diagnostic_trace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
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

// Counts a connection task of the loop for its lifetime.
struct Serving {
  explicit Serving(sys::LoopContext& loop) : loop(loop) { ++loop.serving; }
  ~Serving() { --loop.serving; }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  sys::LoopContext& loop;
};

// Counts a request as in flight on the loop for its lifetime.
struct InFlight {
  explicit InFlight(sys::LoopContext& loop) : loop(loop) { ++loop.requests_in_flight; }
  ~InFlight() { --loop.requests_in_flight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  sys::LoopContext& loop;
};

// The request records of a loop's ended runs, kept with the room of their
// strings and fields: the next run takes one, so that a new connection's
// requests allocate no more than a kept connection's.
using SpareRequests = sys::Spares<std::unique_ptr<Request>, 16>;

// A run's request record, from the loop's spares and back to them.
class RequestRecord {
 public:
  explicit RequestRecord(sys::LoopContext& loop)
      : spare_(loop.local<SpareRequests>()), record_(spare_.take()) {
    if (!record_) record_ = std::make_unique<Request>();
  }
  ~RequestRecord() {
    record_->body = nullptr;  // the run's body reader is gone
    spare_.give(std::move(record_));
  }
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;
  Request& get() { return *record_; }

 private:
  SpareRequests& spare_;
  std::unique_ptr<Request> record_;
};

// After a reply that ends the connection slowly, the server waits this long
// between the half-close and the close.
constexpr std::chrono::milliseconds kLinger{500};

}  // namespace

Connection::Connection(sys::LoopContext& loop, int fd, const sockaddr_storage& peer, const Handler& handler,
                       sys::Stream::FirstBytes first)
    : stream_(loop, fd, first), handler_(handler), peer_(peer) {
  loop.open_connections().fetch_add(1, std::memory_order_relaxed);
}

Connection::Connection(sys::LoopContext& loop, sys::MemoryPipe& pipe, const Handler& handler)
    : stream_(loop, pipe), handler_(handler) {
  loop.open_connections().fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() { stream_.loop().open_connections().fetch_sub(1, std::memory_order_relaxed); }

std::string Connection::peer() const { return peer_.text(stream_.native_handle()); }

asio::awaitable<void> Connection::await_request() {
  // Read the first bytes into the buffer; a request that follows a reply
  // closely arrives with no wait at all.
  sys::LoopContext& loop = stream_.loop();
  ++loop.idle_with_buffers;
  std::error_code ec;
  const std::size_t n = co_await stream_.receive(sys::kPooledBufferSize, ec);
  --loop.idle_with_buffers;
  heads_.received_early(static_cast<std::int64_t>(n));
}

asio::awaitable<void> Connection::serve(std::unique_ptr<Connection> self, bool woken) {
  Connection& c = *self;
  sys::LoopContext& loop = c.stream_.loop();
  const Serving counted(loop);
  try {
    // One record for every request of this run; a parked connection keeps none.
    RequestRecord record(loop);
    Request& req = record.get();
    for (;;) {
      if (woken && c.stream_.buffered().empty()) {
        // Woken by the next request's arrival: its bytes are taken at once,
        // so the buffer is used and given back in this same turn.
        c.heads_.received_early(static_cast<std::int64_t>(c.stream_.receive_now()));
      }
      woken = false;
      if (c.stream_.buffered().empty() && !c.stream_.input_ended()) {
        if (loop.idle_with_buffers >= sys::kIdleWithBuffers) {
          // Park: no buffer, no task, only a readiness wait that starts
          // serving again when the next request arrives.
          c.stream_.release_idle_buffers();
          sys::Stream& stream = c.stream_;
          stream.when_readable([conn = std::move(self)](std::error_code) mutable {
            const auto executor = conn->stream_.executor();
            asio::co_spawn(executor, serve(std::move(conn), true), asio::detached);
          });
          co_return;
        }
        co_await c.await_request();
      }
      if (!co_await c.serve_request(req)) co_return;
      if (c.stream_.buffered().empty()) c.stream_.release_idle_buffers();
    }
  } catch (const std::exception&) {
    // A fault outside any handler (out of memory, say) ends only this
    // connection; the socket closes with it.
  }
}

asio::awaitable<void> Connection::close_slowly() {
  if (!stream_.flush_now()) co_await stream_.flush();
  stream_.shutdown_send();
  co_await stream_.pause(kLinger);
  stream_.close();
}

asio::awaitable<void> Connection::send_and_close(std::string_view bytes, bool slowly) {
  if (!stream_.put(bytes)) stream_.put_view(bytes);
  if (slowly) {
    co_await close_slowly();
    co_return;
  }
  if (!stream_.flush_now()) co_await stream_.flush();
  stream_.close();
}

asio::awaitable<void> Connection::complete_reply(ResponseWriter& writer) {
  if (!writer.seal()) {
    co_await writer.drain_request_body();
    writer.seal();
  }
  co_await stream_.flush();
}

asio::awaitable<bool> Connection::serve_request(Request& req) {
  const HeadOutcome head = co_await heads_.read(stream_, req);
  switch (head.kind) {
    case HeadOutcome::Kind::request: break;
    case HeadOutcome::Kind::refused: co_await send_and_close(head.reply, false); co_return false;
    case HeadOutcome::Kind::refused_431: co_await send_and_close(head.reply, true); co_return false;
    case HeadOutcome::Kind::ended: stream_.close(); co_return false;
  }
  sys::LoopContext& loop = stream_.loop();
  const InFlight in_flight(loop);
  // The heads that arrived with this one, on other connections or on ones
  // accepted with this one, are read before any is served: requests of one
  // turn for the same path can then share one look at the file system,
  // which they may only if they had arrived before it began. What the
  // yield queues comes from the loop's blocks: a turn's yields are
  // outstanding together, beyond the few blocks Asio keeps per thread.
  if (loop.serving > 1 || loop.connections_starting > 0)
    co_await asio::post(stream_.executor(),
                        asio::bind_allocator(sys::frames::Allocator<void>(), asio::use_awaitable));
  BodyReader::Kind kind = BodyReader::Kind::none;
  if (req.chunked && req.method != "HEAD") kind = BodyReader::Kind::chunked;
  else if (req.content_length > 0) kind = BodyReader::Kind::fixed;
  BodyReader body(stream_, req, kind, req.content_length);
  req.body = &body;
  ResponseWriter writer(stream_, req, body);

  const std::string_view expect = req.header.get("Expect");
  if (has_token(expect, "100-continue")) {
    if (req.at_least(1, 1) && req.content_length != 0) body.expect_continue();
  } else if (!expect.empty()) {
    writer.header().set("Connection", "close");
    writer.write_status(417);
    co_await complete_reply(writer);
    co_await body.close(writer.framing().look_for_body_end);
    stream_.close();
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
    sys::log_line("http: panic serving " + peer() + ": " + fault + "\n" + diagnostic_trace());
    // The request ends as every other does: its body is read to its end
    // (within the usual limit) so that the client sees the stream end, not a
    // reset, then what is queued goes out and the connection closes. Only
    // what was copied: what the handler lent (its bytes, its file) may be
    // gone with it.
    stream_.drop_lent();
    co_await body.close(looks_for_body_end(req));
    if (!stream_.flush_now()) co_await stream_.flush();
    stream_.close();
    co_return false;
  }

  // The reply goes out whole before anything else is read; awaited only
  // when it must wait (most replies leave in one send).
  if (!writer.seal() || !stream_.flush_now()) co_await complete_reply(writer);
  if (!body.try_close(writer.framing().look_for_body_end))
    co_await body.close(writer.framing().look_for_body_end);
  req.body = nullptr;
  ExchangeOutcome outcome = writer.outcome();
  outcome.body_short = outcome.body_short || stream_.take_output_cut() > 0;
  outcome.body_closed_early = body.closed_early();
  switch (end_of_exchange(writer.framing(), outcome)) {
    case Ending::keep: co_return true;
    case Ending::close_slowly: co_await close_slowly(); co_return false;
    case Ending::close: stream_.close(); co_return false;
  }
  co_return false;
}

void serve_connection(sys::LoopContext& loop, int fd, const sockaddr_storage& peer, const Handler& handler,
                      sys::Stream::FirstBytes first) {
  // Nothing here may end the process: a connection the loop cannot take is
  // closed, and only it is lost.
  std::unique_ptr<Connection> conn;
  try {
    conn = std::make_unique<Connection>(loop, fd, peer, handler, first);
  } catch (const std::exception&) {
    ::close(fd);
    return;
  }
  try {
    // What the task queues to start and to end (a connection answered and
    // closed without ever waiting ends within this call) comes from the
    // loop's blocks as well.
    asio::co_spawn(
        asio::require(loop.io().get_executor(), asio::execution::allocator(sys::frames::Allocator<void>())),
        Connection::serve(std::move(conn), false), asio::detached);
  } catch (const std::exception&) {
    // The connection went with the task that could not start.
  }
}

}  // namespace http
