// Response writer: the handler's side of one reply, and the serializer that
// turns the reply into pieces on the connection's stream: the head, the body
// in the framing the plan chooses (as it is, chunked, or none at all), file
// regions, and the last chunk. It does no I/O of its own: when the stream's
// queue can take no more, or holds bytes lent by the handler, it has the
// stream's pump send them; before the head it has the body reader drain the
// request body when the plan says so.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "http/body_pieces.h"
#include "http/framing.h"
#include "http/header_map.h"
#include "sys/stream.h"

namespace http {

class BodyReader;
struct Request;

// Size of the reply buffer between the handler's writes and the framing:
// with chunking, each piece it passes on is one chunk.
inline constexpr std::size_t kReplyBufferSize = 2048;

struct WriteResult {
  std::int64_t n = 0;
  std::error_code ec;
};

class ResponseWriter {
 public:
  ResponseWriter(sys::Stream& stream, Request& req, BodyReader& body);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The handler header map. Changes made after the status is written are not sent.
  HeaderMap& header();
  // Fixes the status. A code outside 100-999 ends the handler abnormally; a
  // second call is logged with its call site and otherwise ignored.
  void write_status(int code, std::source_location where = std::source_location::current());
  // Declares the body's length before the status is written: the
  // Content-Length field, with the length kept as the number it is.
  void set_content_length(std::int64_t length);
  // Writes body bytes (status 200 first if none was written).
  asio::awaitable<WriteResult> write(std::string_view bytes);
  // Writes the bytes exactly as write would when that needs no sending (they
  // fit into the reply buffer); false, with nothing done, when it does.
  bool write_buffered(std::string_view bytes);
  // Writes a body of pieces (status 200 first if none was written): bytes as
  // write would, file regions sent from the file. Stops at a failure or at
  // a region the file no longer holds whole. Everything is sent before it
  // returns: the file may close then.
  asio::awaitable<WriteResult> write_body(const BodyPieces& body);
  // The request-too-large mark: the connection closes after this reply.
  void request_too_large();

  // The loop the reply is made on.
  sys::LoopContext& loop() const { return stream_.loop(); }

 private:
  friend class Connection;

  // --- The connection loop's side ---

  // Completes the reply in the stream's queue without sending: the head if
  // it is missing, the last piece, the last chunk. False, with nothing
  // queued, when the request body must be drained first: drain, then seal.
  bool seal();
  // Reads what the handler left of the request body, before the head.
  asio::awaitable<void> drain_request_body();
  // The plan the reply went out with (complete once sealed).
  const Framing& framing() const { return framing_; }
  // What the loop needs besides the plan to decide how the connection goes on.
  ExchangeOutcome outcome() const;

  // --- The serializer ---

  // The checks and the count of a body write of n bytes.
  std::error_code admit(std::size_t n);
  // Plans the head for a first piece of the given size; false when the plan
  // says to drain the request body first.
  bool plan_head(std::int64_t first_piece);
  // Queues the head as planned.
  void queue_head();
  // Plans (draining first when it must) and queues the head.
  asio::awaitable<void> begin_reply(std::int64_t first_piece);
  // Queues a piece of body with its framing, copied; false, with nothing
  // queued, when there is no room.
  bool frame_copy(std::string_view piece);
  // The same with the piece lent (it must stay until sent).
  bool frame_lent(std::string_view piece);
  // Passes a piece of body to the framing; it is queued or sent by return.
  asio::awaitable<void> pass_on(std::string_view piece);
  // Passes the reply buffer on, when it holds bytes.
  asio::awaitable<void> pass_on_buffer();
  // Sends what is queued; notes a file that came out short.
  asio::awaitable<void> send_queued();

  sys::Stream& stream_;
  Request& req_;
  BodyReader& body_;
  HeaderMap header_;                      // the handler header map, frozen at the status write
  std::optional<HeaderMap> late_header_;  // what header() gives after the status write
  Framing framing_;
  std::optional<RequestBody> drained_;  // where the drain left the request body
  int status_ = 0;
  bool status_written_ = false;
  bool head_written_ = false;
  bool handler_done_ = false;
  bool body_refused_ = false;
  bool sealed_ = false;
  std::int64_t length_hint_ = -1;  // set_content_length's number
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::int64_t cut_ = 0;  // body bytes queued that the file no longer had
  char* buf_;             // the reply buffer: kReplyBufferSize bytes from the loop's pool
  std::size_t buf_len_ = 0;
  std::string head_spill_;  // a head larger than the stream's free buffer
  char chunk_line_[20];     // the last chunk's size line, when it is lent
};

}  // namespace http
