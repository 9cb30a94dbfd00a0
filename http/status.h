// Status codes: reason phrases and which statuses allow a body.
#pragma once

#include <string_view>

namespace http {

// The reason phrase of a status code, or the empty text for a code the table
// does not know.
std::string_view reason_phrase(int code);

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
constexpr bool status_allows_body(int code) {
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}

}  // namespace http
