// Request targets: splitting into scheme, authority, path and query, the
// path's percent-decoding, and the standard-escaping comparison.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/escape.h"
#include "http/request.h"
#include "http/target.h"

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

void check_parsed(std::string_view target, bool connect_authority, const http::Request& r) {
  for (unsigned char c : target) FUZZ_CHECK(c >= 0x20 && c != 0x7F);
  FUZZ_CHECK(!target.empty());

  if (!connect_authority && target == "*") {
    FUZZ_CHECK(r.path == "*" && r.scheme.empty() && r.raw_query.empty() && r.url_host.empty());
    return;
  }

  // The query is everything after the first "?"; a lone trailing "?" only
  // sets the flag.
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    FUZZ_CHECK(r.raw_query.empty() && !r.force_query);
  } else if (q + 1 == target.size()) {
    FUZZ_CHECK(r.raw_query.empty() && r.force_query);
  } else {
    FUZZ_CHECK(r.raw_query == target.substr(q + 1) && !r.force_query);
  }

  if (connect_authority) {
    FUZZ_CHECK(r.scheme.empty() && r.opaque.empty());
  } else {
    for (char c : r.scheme) FUZZ_CHECK(is_scheme_char(c));
    if (!r.scheme.empty()) {
      FUZZ_CHECK(target.size() > r.scheme.size() && target[r.scheme.size()] == ':');
      FUZZ_CHECK(r.scheme.front() >= 'a' && r.scheme.front() <= 'z');
    } else {
      FUZZ_CHECK(r.opaque.empty() && r.url_host.empty() && r.userinfo.empty());
      // Without a scheme only a path is accepted.
      FUZZ_CHECK(target.front() == '/');
    }
  }

  if (!r.opaque.empty()) FUZZ_CHECK(r.path.empty() && r.raw_path.empty());

  // The received path text decodes to the path; it is kept only when it is
  // not the standard escaping of the path.
  const std::string received = r.raw_path.empty() ? http::escape_path(r.path) : r.raw_path;
  std::string decoded;
  FUZZ_CHECK(http::unescape_percent(received, decoded));
  FUZZ_CHECK(decoded == r.path);
  if (!r.raw_path.empty()) FUZZ_CHECK(!http::is_standard_escaping(r.path, r.raw_path));
  if (!r.raw_path.empty()) FUZZ_CHECK(target.find(r.raw_path) != std::string_view::npos);
  // In origin form the path text is the target up to the query: kept as the
  // raw path exactly when it is not the standard escaping.
  if (!connect_authority && target.front() == '/') {
    const std::string_view text = target.substr(0, q);
    if (r.raw_path.empty()) FUZZ_CHECK(http::escape_path(r.path) == text);
    else FUZZ_CHECK(r.raw_path == text);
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
  FUZZ_CHECK(!used.userinfo.empty() && !used.raw_path.empty());
  FUZZ_CHECK(http::parse_target(target, connect_authority, used) == ok);
  if (ok) {
    FUZZ_CHECK(used.scheme == fresh.scheme && used.opaque == fresh.opaque &&
               used.userinfo == fresh.userinfo && used.url_host == fresh.url_host &&
               used.path == fresh.path && used.raw_path == fresh.raw_path &&
               used.force_query == fresh.force_query && used.raw_query == fresh.raw_query);
  }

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
