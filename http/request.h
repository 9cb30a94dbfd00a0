// Request record: one parsed request, owned by the connection loop and lent
// to the handler for one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/header_map.h"

namespace http {

class BodyReader;

// What a request head says about the connection after its reply. Flags, not
// one choice: an HTTP/1.0 head may ask for keep-alive in its first Connection
// value and for close in a later one, and each has its own effect.
enum Persistence : std::uint8_t {
  kKeepAliveWish = 1,  // HTTP/1.0 whose first Connection value names keep-alive
  kCloseWish = 2,      // the close flag, or close named in the first Connection value
  // The close flag: HTTP/1.0 without keep-alive, or close in any Connection
  // value. A fixed body is then not read after the reply.
  kCloseFlag = 4,
  // Body framing that could hide a further request (or the HTTP/2 preface):
  // the connection ends after the reply, slowly.
  kUntrustedBody = 8,
};

struct Request {
  std::string method;     // exactly as received; case is significant
  std::string target;     // the request-target exactly as received
  std::string path;       // percent-decoded; "*" for the target "*"
  std::string raw_query;  // everything after the first "?", not decoded
  int major = 1;
  int minor = 1;
  HeaderMap header;
  std::int64_t content_length = 0;   // -1 for a chunked body (and the PRI request)
  bool chunked = false;              // the body is read chunked (never for HEAD: its body is not read)
  std::uint8_t persistence = 0;      // Persistence flags; read by the framing plan alone
  std::optional<HeaderMap> trailer;  // announced trailer names, then their values
  BodyReader* body = nullptr;        // set by the connection loop
  std::uint64_t arrival = 0;         // the loop's arrival clock when the whole head was in

  bool at_least(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};

}  // namespace http
