// The request body as a stream: none, a fixed length, or chunked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

namespace http {

class Connection;
class ChunkedDecoder;
class ResponseWriter;
struct Request;

// Bytes a finished reply may still read to find the end of a request body.
inline constexpr std::int64_t kMaxPostHandlerRead = 262144;

struct BodyRead {
  std::size_t n = 0;   // bytes placed in the caller's buffer
  bool end = false;    // the end of the body was reached
  std::error_code ec;  // a failure; the body cannot be read further
};

class BodyReader {
 public:
  enum class Kind { none, fixed, chunked };

  BodyReader(Connection& conn, Request& req, Kind kind, std::int64_t length);
  ~BodyReader();

  // Reads at most size bytes of the body into dst.
  asio::awaitable<BodyRead> read(char* dst, std::size_t size);
  // Reads and discards at most limit bytes; returns the count discarded and
  // whether the end was reached (or the failure that stopped it).
  asio::awaitable<BodyRead> discard(std::int64_t limit);
  // The server-side close when a reply is finished: looks for the end of the
  // body within 262,144 bytes, else marks the body closed early.
  asio::awaitable<void> close();

  // Makes the first read send "100 Continue" while the reply has not begun.
  void wrap_continue(ResponseWriter* writer) { continue_writer_ = writer; }
  bool continue_wrapped() const { return continue_writer_ != nullptr; }
  bool continue_sent() const { return continue_sent_; }

  Kind kind() const { return kind_; }
  bool end_reached() const { return end_reached_; }
  bool closed() const { return closed_; }
  bool closed_early() const { return closed_early_; }
  // Bytes of a fixed body not yet read.
  std::int64_t remaining() const { return remaining_; }

 private:
  asio::awaitable<BodyRead> read_fixed(char* dst, std::size_t size);
  asio::awaitable<BodyRead> read_chunked(char* dst, std::size_t size);

  Connection& conn_;
  Request& req_;
  Kind kind_;
  std::int64_t remaining_;
  std::unique_ptr<ChunkedDecoder> decoder_;
  ResponseWriter* continue_writer_ = nullptr;
  bool continue_sent_ = false;
  bool end_reached_ = false;
  bool closed_ = false;
  bool closed_early_ = false;
  std::error_code failure_;
};

}  // namespace http
