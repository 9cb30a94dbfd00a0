// Request targets: the checks of scheme and authority, the path and query
// kept, the path's percent-decoding, and the standard-escaping comparison.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/escape.h"
#include "http/request.h"
#include "http/target.h"

namespace {

void check_parsed(std::string_view target, bool connect_authority, const http::Request& r) {
  for (unsigned char c : target) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  FUZZ_CHECK(!target.empty());

  if (!connect_authority && target == "*") {
    FUZZ_CHECK(r.path == "*" && r.raw_query.empty());
    return;
  }

  // The query is everything after the first "?".
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) FUZZ_CHECK(r.raw_query.empty());
  else FUZZ_CHECK(r.raw_query == target.substr(q + 1));

  // Without a scheme only a path is accepted.
  if (!connect_authority && target.front() != '/') {
    const std::size_t colon = target.find(':');
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0 && colon < target.find('/'));
  }
  // In origin form the path is the target up to the query, decoded.
  if (!connect_authority && target.front() == '/') {
    std::string decoded;
    FUZZ_CHECK(http::unescape_percent(target.substr(0, q), decoded));
    FUZZ_CHECK(decoded == r.path);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the mode and a split point for the escaping check.
  const bool connect_authority = (data[0] & 1) != 0;
  const std::string_view target = fuzz::as_text(data + 1, size - 1);

  http::Request fresh;
  const bool ok = http::parse_target(target, connect_authority, fresh);
  if (ok) check_parsed(target, connect_authority, fresh);

  // A record that held another target gives the same answer: every target
  // field is reset first.
  http::Request used;
  FUZZ_CHECK(http::parse_target("HTTP://us%41r@h:8/a%2fb?q", false, used));
  FUZZ_CHECK(!used.path.empty() && !used.raw_query.empty());
  FUZZ_CHECK(http::parse_target(target, connect_authority, used) == ok);
  if (ok) FUZZ_CHECK(used.path == fresh.path && used.raw_query == fresh.raw_query);

  // Percent-decoding: whatever decodes, re-escaped, decodes to the same bytes.
  std::string decoded;
  if (http::unescape_percent(target, decoded)) {
    FUZZ_CHECK(decoded.size() <= target.size());
    std::string again;
    FUZZ_CHECK(http::unescape_percent(http::escape_path(decoded), again) && again == decoded);
  } else {
    FUZZ_CHECK(target.find('%') != std::string_view::npos);
  }

  // The comparison without building agrees with building and comparing.
  const std::size_t split = data[0] % (target.size() + 1);
  const std::string_view left = target.substr(0, split);
  const std::string_view right = target.substr(split);
  FUZZ_CHECK(http::is_standard_escaping(left, right) == (http::escape_path(left) == right));
  FUZZ_CHECK(http::is_standard_escaping(target, http::escape_path(target)));
  return 0;
}
