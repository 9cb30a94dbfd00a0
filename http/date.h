// HTTP dates: the fixed form written in Date and Last-Modified, and the three
// forms accepted in conditional request headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tz/time_zone.h"

namespace http {

// Length of a date in the fixed form ("Sun, 06 Nov 1994 08:49:37 GMT").
inline constexpr std::size_t kHttpDateLength = 29;

// Writes the instant as an IMF-fixdate in GMT into exactly 29 bytes (no NUL).
// Instants outside the years 0000-9999 are held at the nearer end.
void format_http_date(std::int64_t unix_seconds, char out[kHttpDateLength]);

// An instant with its fraction of a second: seconds since the epoch (rounded
// down) and nanoseconds 0-999999999 after them.
struct Instant {
  std::int64_t seconds;
  std::int32_t nanos;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// The instant of an IMF-fixdate, RFC 850 or asctime date filling the whole
// text; none when no form matches. RFC 850 zone abbreviations are looked up
// in the process's local time zone.
std::optional<Instant> parse_http_date(std::string_view text);

// As above, with RFC 850 zone abbreviations looked up in the given zone.
std::optional<Instant> parse_http_date(std::string_view text, const tz::TimeZone& zone);

}  // namespace http
