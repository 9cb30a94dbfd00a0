// Request record: one parsed request, owned by the connection loop and lent
// to the handler for one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/header_map.h"

namespace http {

class BodyReader;

struct Request {
  std::string method;      // exactly as received; case is significant
  std::string target;      // the request-target exactly as received
  std::string scheme;      // of an absolute target, lower-cased
  std::string opaque;      // remainder of a scheme target not beginning with "/"
  std::string userinfo;    // of an absolute target's authority, decoded
  std::string url_host;    // host (and port) of an absolute target's authority
  std::string path;        // percent-decoded; "*" for the target "*"
  std::string raw_path;    // as received, only when it differs from the escaping of path
  bool force_query = false;  // the target ended in a lone "?"
  std::string raw_query;   // everything after the first "?", not decoded
  std::string protocol;    // e.g. "HTTP/1.1"
  int major = 1;
  int minor = 1;
  HeaderMap header;
  std::string host;        // url_host if set, else the first Host value
  std::int64_t content_length = 0;  // -1 for a chunked body (and the PRI request)
  bool chunked = false;    // the body is read chunked (never for HEAD: its body is not read)
  bool close = false;      // the client's wish to close after this exchange
  std::optional<HeaderMap> trailer;  // announced trailer names, then their values
  std::string remote_addr;
  BodyReader* body = nullptr;  // set by the connection loop

  // Keep-alive wishes noted for the response writer.
  bool keep_alive_wish = false;  // HTTP/1.0 and "Connection: keep-alive"
  bool close_wish = false;       // close flag, or "Connection: close"
  bool is_pri = false;           // the HTTP/2 preface request "PRI * HTTP/2.0"
  // The connection must end after this reply (request smuggling shapes).
  bool must_close = false;

  bool at_least(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};

}  // namespace http
