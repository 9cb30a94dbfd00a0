// The escape of canonical paths in redirect targets: only the kept bytes and
// escapes come out, and unescaping gives the path back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/path.h"
#include "http/target.h"

namespace {

bool is_kept(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = fuzz::as_text(data, size);
  const std::string escaped = http::escape_path(path);

  std::size_t kept = 0;
  for (unsigned char c : path) kept += is_kept(c);
  FUZZ_CHECK(escaped.size() == kept + 3 * (path.size() - kept));
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      FUZZ_CHECK(i + 2 < escaped.size() && fuzz::is_upper_hex(escaped[i + 1]) &&
                 fuzz::is_upper_hex(escaped[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(is_kept(static_cast<unsigned char>(escaped[i])));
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
  return 0;
}
