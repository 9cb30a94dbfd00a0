// Response writer: the handler's side of one reply. It collects the status,
// the fields and the body bytes and writes them in the framing that the
// framing plan (http/framing.h) chooses. It only writes: the request body is
// the body reader's.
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

namespace http {

class BodyReader;
class Connection;
struct Request;

// Size of the reply buffer between the handler's writes and the framing.
inline constexpr std::size_t kReplyBufferSize = 2048;
// File regions up to this size are copied into the reply rather than sent
// from the file by the kernel.
inline constexpr std::int64_t kInlineFileBytes = 16 * 1024;

struct WriteResult {
  std::int64_t n = 0;
  std::error_code ec;
};

class ResponseWriter {
 public:
  ResponseWriter(Connection& conn, Request& req, BodyReader& body);
  ~ResponseWriter();
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The handler header map. Changes made after the status is written are not sent.
  HeaderMap& header();
  // Fixes the status. A code outside 100-999 ends the handler abnormally; a
  // second call is logged with its call site and otherwise ignored.
  void write_status(int code, std::source_location where = std::source_location::current());
  // Writes body bytes (status 200 first if none was written).
  asio::awaitable<WriteResult> write(std::string_view bytes);
  // Writes body bytes when that needs no I/O (they fit into the reply
  // buffer), exactly as write would; false when write must be awaited.
  bool write_buffered(std::string_view bytes);
  // Writes a body of pieces (status 200 first if none was written): bytes as
  // write would, file regions copied when small, else sent by the kernel
  // from the file. Stops at a failure or at a region the file no longer
  // holds whole.
  asio::awaitable<WriteResult> write_body(const BodyPieces& body);
  // The request-too-large mark: the connection closes after this reply.
  void request_too_large();

 private:
  friend class Connection;

  // Connection loop side: completes the reply and sends it.
  asio::awaitable<void> finish();
  // The same when it needs no wait (the reply fits the output buffer and
  // the socket takes it whole); false when finish must be awaited for the rest.
  bool try_finish();
  // The plan the reply went out with (complete once finished).
  const Framing& framing() const { return framing_; }
  // What the loop needs besides the plan to decide how the connection goes on.
  ExchangeOutcome outcome() const;

  // Plans the head for a first piece of the given size.
  void plan_head(std::int64_t first_piece);
  // Writes the head without waiting; false when a drain or a send has to be
  // awaited (write_head then does it all).
  bool try_write_head(std::int64_t first_piece);
  asio::awaitable<void> write_head(std::int64_t first_piece);
  // Status line and header block by the plan.
  void format_head(std::string& out) const;
  // The same written at p (room for head_bound() bytes); returns its end.
  char* format_head_into(char* p) const;
  // The most bytes the head can take.
  std::size_t head_bound() const;
  // Frames a piece into the connection output buffer when all of it fits.
  bool try_frame(std::string_view piece);
  asio::awaitable<void> frame_piece(std::string_view piece);
  asio::awaitable<void> flush_reply_buffer();
  // Passes the reply buffer to the framing without waiting; false when that
  // needs flush_reply_buffer.
  bool try_flush_reply_buffer();
  // A file region passed through write, for a reply whose framing is not
  // a declared length, or a file whose storage may wait.
  asio::awaitable<WriteResult> write_region_through(int fd, sys::FileStorage storage, std::int64_t offset,
                                                    std::int64_t length);

  Connection& conn_;
  Request& req_;
  BodyReader& body_;
  HeaderMap header_;                      // the handler header map, frozen at the status write
  std::optional<HeaderMap> late_header_;  // what header() gives after the status write
  Framing framing_;
  int status_ = 0;
  bool status_written_ = false;
  bool head_written_ = false;
  bool handler_done_ = false;
  // How far finishing got: the last piece framed, the closing chunk put,
  // the output flushed.
  enum class Finish : std::uint8_t { piece, last_chunk, flush, done } finish_ = Finish::piece;
  bool body_refused_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  char* buf_;  // kReplyBufferSize bytes, from the thread's buffer pool
  std::size_t buf_len_ = 0;
};

}  // namespace http
