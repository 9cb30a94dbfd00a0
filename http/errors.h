// Errors the connection service reports to handlers and body readers.
#pragma once

#include <system_error>

namespace http {

enum class Error {
  body_not_allowed = 1,  // a body write for a status or method without body
  content_length_exceeded,
  body_closed,     // a read after the body was closed
  unexpected_eof,  // the input ended inside a body
  bad_chunked,     // malformed chunked data (the decoder's message is kept apart)
};

const std::error_category& error_category();

inline std::error_code make_error_code(Error e) { return {static_cast<int>(e), error_category()}; }

}  // namespace http

template <>
struct std::is_error_code_enum<http::Error> : std::true_type {};
