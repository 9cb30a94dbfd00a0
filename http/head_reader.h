// Reads one request head off a stream: within the read budget, a head longer
// than the input buffer collected apart, the stray CR LF some clients send
// after a POST body skipped; the request parser decides what the bytes are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "http/request.h"
#include "sys/stream.h"

namespace http {

// A request head may take this many bytes from the socket.
inline constexpr std::int64_t kReadBudget = 1048576 + 4096;

// What came of reading a head.
struct HeadOutcome {
  enum class Kind : std::uint8_t {
    request,      // the request record is filled; the head is consumed
    refused,      // send `reply`, then close
    refused_431,  // send `reply`, then close slowly: the client may still be sending
    ended,        // nothing to answer: close
  };
  Kind kind = Kind::request;
  std::string reply;  // the refusal's bytes
};

class HeadReader {
 public:
  // Reads the next head into req (its fields are replaced).
  asio::awaitable<HeadOutcome> read(sys::Stream& stream, Request& req);
  // Bytes of the next head received while waiting for it: they count against
  // its budget.
  void received_early(std::int64_t n) { received_early_ += n; }

 private:
  asio::awaitable<void> skip_crlf_after_post(sys::Stream& stream);

  std::int64_t budget_ = 0;
  std::int64_t received_early_ = 0;
  bool previous_was_post_ = false;
  // A head that outgrew the input buffer (rare: kept out of the idle
  // connection's size).
  std::unique_ptr<std::string> long_head_;
};

}  // namespace http
