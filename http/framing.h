// The framing plan of a reply: how its body is delimited, which fields the
// header block adds or leaves out, and whether the connection outlives it.
// Pure: the response writer gathers the facts, the plan decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/header_map.h"
#include "http/request.h"

namespace http {

// Where the request body stands when the reply's head is planned.
enum class RequestBody : std::uint8_t {
  settled,    // none, read to its end: nothing of it is left on the connection
  unread,     // some of it may still come: drained before the head
  expecting,  // announced with "Expect: 100-continue" and not read to its end
  failed,     // broken or cut short: the connection cannot find the next head
  refused,    // the handler gave up reading it (request_too_large)
  too_large,  // the drain gave up: more than the server reads after a reply
};

// What the reply has done when its head is planned.
struct ReplyProgress {
  // Set when the handler has returned and these are all its body bytes: the
  // length the reply gets when no Content-Length was set.
  std::optional<std::int64_t> whole_body;
  RequestBody request_body = RequestBody::settled;
};

struct Framing {
  enum class Body : std::uint8_t {
    none,         // no body bytes go out (HEAD, or a status without body)
    length,       // exactly `length` bytes
    chunked,      // chunked transfer coding
    until_close,  // delimited by closing the connection
  };
  enum class Added : std::uint8_t { none, keep_alive, close };
  // Handler fields left out of the header block.
  enum Omit : std::uint8_t {
    omit_content_type = 1,
    omit_content_length = 2,
    omit_transfer_encoding = 4,
    omit_connection = 8,
  };

  Body body = Body::none;
  std::int64_t length = -1;  // the declared or automatic length, -1 for none
  std::uint8_t omit = 0;     // Omit bits
  // Added after the handler's fields, in this order: Date, Content-Length
  // (automatic length), Connection, Transfer-Encoding (chunked).
  bool add_date = false;
  bool add_length = false;
  Added add_connection = Added::none;
  bool keep = false;    // the reply leaves the connection fit for another request
  bool drain = false;   // read the rest of the request body before the head goes out
  bool linger = false;  // end with a half-close and a wait (the body may still be arriving)
  // After the reply, the server-side close of a fixed request body looks for
  // its end; false when the client asked to close.
  bool look_for_body_end = true;
};

// The Content-Length value of the fields as a non-negative length, or -1.
std::int64_t declared_length(const HeaderMap& fields);

// Whether the server-side close of a fixed request body, after the reply,
// looks for the body's end: not when the client asked to close.
bool looks_for_body_end(const Request& req);

// Plans the reply of status to req with the handler's fields (the sent
// header). Called with request_body unread, a plan that says drain is made
// again with the drain's outcome.
Framing plan_framing(const Request& req, int status, const HeaderMap& fields,
                     const ReplyProgress& progress = {});
// The same with the fields' Content-Length already read (declared_length).
Framing plan_framing(const Request& req, int status, const HeaderMap& fields, std::int64_t content_length,
                     const ReplyProgress& progress);

// How a connection goes on after an exchange.
enum class Ending : std::uint8_t { keep, close, close_slowly };

// What happened after the head was planned.
struct ExchangeOutcome {
  bool body_short = false;         // a declared length that the body bytes did not match
  bool write_failed = false;       // a socket write failed
  bool body_refused = false;       // the handler gave up reading the request body
  bool body_closed_early = false;  // the server-side close did not find the body's end
};

// The one keep-alive decision, from the plan and what followed it.
Ending end_of_exchange(const Framing& framing, const ExchangeOutcome& outcome);

}  // namespace http
