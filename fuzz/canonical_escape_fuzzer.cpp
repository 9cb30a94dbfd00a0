// The escapes of the router's redirect: the canonical path escaped as a URL
// path (only the kept bytes and escapes come out, and unescaping gives the
// path back), and the Location's escape of high bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/escape.h"
#include "http/path.h"
#include "http/target.h"
#include "sys/ascii.h"

using fuzz::kept_in_url_path;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = fuzz::as_text(data, size);
  const std::string escaped = http::escape_path(path);

  std::size_t kept = 0;
  for (unsigned char c : path) kept += kept_in_url_path(c);
  FUZZ_CHECK(escaped.size() == kept + 3 * (path.size() - kept));
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      FUZZ_CHECK(i + 2 < escaped.size() && fuzz::is_upper_hex(escaped[i + 1]) &&
                 fuzz::is_upper_hex(escaped[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(kept_in_url_path(static_cast<unsigned char>(escaped[i])));
    }
  }

  std::string back;
  FUZZ_CHECK(http::unescape_percent(escaped, back));
  FUZZ_CHECK(back == path);
  // Escaping an escaped path only escapes its "%" signs again.
  FUZZ_CHECK(http::escape_path(escaped).size() ==
             escaped.size() + 2 * static_cast<std::size_t>(std::count(escaped.begin(), escaped.end(), '%')));

  // The redirect target of a request path: its canonical form, escaped, is
  // a path that the target parser reads back unchanged.
  const std::string canonical = http::canonical_path(path);
  const std::string location = http::escape_path(canonical);
  FUZZ_CHECK(location.find('?') == std::string::npos && location.find('#') == std::string::npos);
  std::string decoded;
  FUZZ_CHECK(http::unescape_percent(location, decoded) && decoded == canonical);
  FUZZ_CHECK(http::is_standard_escaping(canonical, location));

  // The Location escape writes each byte of 0x80 or more as "%" and two
  // lower-case hex digits, and nothing else; URL-path escaped text has no
  // such byte, so it passes unchanged.
  std::string high = "/";
  http::append_escaped_high_bytes(high, path);
  const std::size_t high_bytes = static_cast<std::size_t>(
      std::count_if(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
  FUZZ_CHECK(high.size() == 1 + path.size() + 2 * high_bytes);
  for (std::size_t i = 1, j = 0; j < path.size(); ++j) {
    const auto c = static_cast<unsigned char>(path[j]);
    if (c < 0x80) {
      FUZZ_CHECK(high[i++] == path[j]);
    } else {
      FUZZ_CHECK(high[i] == '%' && sys::hex_value(high[i + 1]) == c >> 4 &&
                 sys::hex_value(high[i + 2]) == (c & 15) && !sys::is_upper(high[i + 1]) &&
                 !sys::is_upper(high[i + 2]));
      i += 3;
    }
  }
  std::string same;
  http::append_escaped_high_bytes(same, escaped);
  FUZZ_CHECK(same == escaped);
  return 0;
}
