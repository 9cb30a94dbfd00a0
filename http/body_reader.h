// The request body as a stream: none, a fixed length, or chunked. The body
// reader alone reads a body off the connection: for the handler, for the
// 100 Continue interim reply, and to find its end once the handler is done.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "http/framing.h"
#include "sys/stream.h"

namespace http {

class ChunkedDecoder;
struct Request;

// Bytes the server reads of a request body the handler left, looking for its
// end, before it gives up on the connection.
inline constexpr std::int64_t kMaxPostHandlerRead = 262144;

struct BodyRead {
  std::size_t n = 0;   // bytes placed in the caller's buffer
  bool end = false;    // the end of the body was reached
  std::error_code ec;  // a failure; the body cannot be read further
};

class BodyReader {
 public:
  enum class Kind { none, fixed, chunked };

  BodyReader(sys::Stream& stream, Request& req, Kind kind, std::int64_t length);
  ~BodyReader();

  // Reads at most size bytes of the body into dst.
  asio::awaitable<BodyRead> read(char* dst, std::size_t size);
  // Reads and discards at most limit bytes; returns the count discarded and
  // whether the end was reached (or the failure that stopped it).
  asio::awaitable<BodyRead> discard(std::int64_t limit);

  // The client waits for "100 Continue" before sending the body: the first
  // read sends it, unless the reply has begun by then.
  void expect_continue() { continue_ = Continue::armed; }
  // The reply has begun: too late for an interim reply.
  void forbid_continue() {
    if (continue_ == Continue::armed) continue_ = Continue::forbidden;
  }

  // Where the body stands for the reply's framing plan.
  RequestBody state() const;
  // Reads what the handler left of the body before the reply's head goes
  // out; returns where the body then stands (settled, failed or too_large).
  asio::awaitable<RequestBody> drain();
  // The server-side close once the reply is out: looks for the end of the
  // body within kMaxPostHandlerRead bytes (for a fixed body only when
  // look_for_end), else marks the body closed early. Reads fail afterwards.
  asio::awaitable<void> close(bool look_for_end);
  // The same close when it needs no read (no body left to look for, the
  // usual case); false when close must be awaited.
  bool try_close(bool look_for_end);
  bool closed_early() const { return closed_early_; }

 private:
  enum class Continue : std::uint8_t { none, armed, forbidden, sent };

  asio::awaitable<BodyRead> read_fixed(char* dst, std::size_t size);
  asio::awaitable<BodyRead> read_chunked(char* dst, std::size_t size);

  sys::Stream& stream_;
  Request& req_;
  Kind kind_;
  std::int64_t remaining_;
  std::unique_ptr<ChunkedDecoder> decoder_;
  Continue continue_ = Continue::none;
  bool end_reached_ = false;
  bool closed_ = false;
  bool closed_early_ = false;
  std::error_code failure_;
};

}  // namespace http
