// Response writer: the handler's side of one reply. It frames the body,
// writes the status line and header block, and decides whether the
// connection can carry another request.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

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
  // Copies length bytes of the file from offset into the body: the first
  // bytes into the reply buffer as write would, the rest straight from the
  // file to the socket.
  asio::awaitable<WriteResult> copy_from(int fd, std::int64_t offset, std::int64_t length);
  // The request-too-large mark: the connection closes after this reply.
  void request_too_large();

  // Connection loop side.
  asio::awaitable<void> finish();
  bool should_reuse() const;
  bool body_limit_hit() const { return body_limit_hit_; }
  int status() const { return status_; }
  bool is_head() const { return is_head_; }

  // For the continue responder: whether "100 Continue" may still be sent;
  // clears the permission when it is taken.
  bool take_continue_permission();

 private:
  asio::awaitable<void> flush_reply_buffer();
  asio::awaitable<void> frame_piece(std::string_view piece);
  asio::awaitable<void> write_header_block(std::string_view first_piece);
  asio::awaitable<void> drain_request_body();
  const HeaderMap& sent_header() const { return header_; }

  Connection& conn_;
  Request& req_;
  BodyReader& body_;
  HeaderMap header_;                      // the handler header map, frozen at the status write
  std::optional<HeaderMap> late_header_;  // what header() gives after the status write
  bool is_head_ = false;
  int status_ = 0;
  bool status_written_ = false;
  bool header_written_ = false;
  bool handler_done_ = false;
  bool chunking_ = false;
  bool close_after_reply_ = false;
  bool body_limit_hit_ = false;
  bool continue_allowed_ = true;
  bool discard_body_ = false;  // HEAD or a status without body: bytes counted, not sent
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  char* buf_;  // kReplyBufferSize bytes, from the thread's buffer pool
  std::size_t buf_len_ = 0;
};

}  // namespace http
