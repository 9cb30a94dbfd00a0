// Request heads: the end-of-head search, the request-line check and the head
// parser, on arbitrary bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "sys/ascii.h"

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The end of the head written the slow way: the first empty line (bare, or a
// lone CR) after the request line.
std::size_t reference_head_end(std::string_view buf) {
  std::size_t lf = buf.find('\n');
  while (lf != npos) {
    const std::size_t start = lf + 1;
    if (start < buf.size() && buf[start] == '\n') return start + 1;
    if (start + 1 < buf.size() && buf[start] == '\r' && buf[start + 1] == '\n') return start + 2;
    lf = buf.find('\n', start);
  }
  return npos;
}

// Field names and methods: the token characters, listed here rather than
// taken from the parser so that its own table is checked too.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != npos;
}

bool is_token_text(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

using sys::is_digit;

bool same_failure(const std::optional<http::HeadFailure>& a, const std::optional<http::HeadFailure>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->status == b->status && a->text == b->text && a->body == b->body &&
         a->budget_applies == b->budget_applies;
}

bool same_fields(const http::HeaderMap& a, const http::HeaderMap& b) {
  if (a.fields().size() != b.fields().size() || a.declared_names() != b.declared_names()) return false;
  for (std::size_t i = 0; i < a.fields().size(); ++i)
    if (a.fields()[i].name != b.fields()[i].name || a.fields()[i].value != b.fields()[i].value) return false;
  return true;
}

bool same_request(const http::Request& a, const http::Request& b) {
  if (a.trailer.has_value() != b.trailer.has_value()) return false;
  if (a.trailer && !same_fields(*a.trailer, *b.trailer)) return false;
  return a.method == b.method && a.target == b.target && a.path == b.path && a.raw_query == b.raw_query &&
         a.major == b.major && a.minor == b.minor && same_fields(a.header, b.header) &&
         a.content_length == b.content_length && a.chunked == b.chunked && a.persistence == b.persistence;
}

// A request record that an earlier, very different head has filled, so that
// any field a parse forgets to reset shows up as a difference.
http::Request used_request() {
  http::Request r;
  const std::string_view head =
      "PUT http://us%41r@h:8/a%2fb?q HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Trailer: X-T\r\nConnection: keep-alive, close\r\nPragma: no-cache\r\n\r\n";
  FUZZ_CHECK(!http::parse_request_head(head, false, r));
  FUZZ_CHECK(r.trailer.has_value() && !r.raw_query.empty() && r.persistence != 0);
  return r;
}

// What a successful parse must never yield, whatever the bytes.
void check_accepted(std::string_view buf, const http::Request& r) {
  // The request line is exactly method SP target SP protocol.
  std::string_view line = buf.substr(0, buf.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view protocol = line.substr(std::min(line.size(), r.method.size() + r.target.size() + 2));
  FUZZ_CHECK(line == r.method + " " + r.target + " " + std::string(protocol));

  FUZZ_CHECK(is_token_text(r.method));
  FUZZ_CHECK(!r.target.empty());
  for (unsigned char c : r.target) FUZZ_CHECK(c > 0x20 && c != 0x7F);
  FUZZ_CHECK(protocol.size() == 8 && protocol.compare(0, 5, "HTTP/") == 0 && is_digit(protocol[5]) &&
             protocol[6] == '.' && is_digit(protocol[7]));
  FUZZ_CHECK(r.major == protocol[5] - '0' && r.minor == protocol[7] - '0');
  const bool is_pri = r.method == "PRI" && protocol == "HTTP/2.0";
  FUZZ_CHECK(r.major == 1 || is_pri);

  for (const http::Field& f : r.header.fields()) {
    FUZZ_CHECK(is_token_text(f.name));
    FUZZ_CHECK(f.name != "Host" && f.name != "Transfer-Encoding");
    for (unsigned char c : f.value) FUZZ_CHECK(c >= 0x20 || c == '\t');
    for (unsigned char c : f.value) FUZZ_CHECK(c != 0x7F);
    FUZZ_CHECK(f.value.empty() || (f.value.front() != ' ' && f.value.front() != '\t'));
    FUZZ_CHECK(f.value.empty() || (f.value.back() != ' ' && f.value.back() != '\t'));
  }

  // Body framing: one of none, fixed length or chunked, never two at once.
  FUZZ_CHECK(r.content_length >= -1);
  FUZZ_CHECK((r.content_length == -1) == (r.chunked || is_pri));
  if (r.chunked) FUZZ_CHECK(!r.header.has("Content-Length") && !r.header.has("Trailer"));
  if (r.trailer) FUZZ_CHECK(r.chunked);
  if (r.method == "HEAD") FUZZ_CHECK(r.content_length == 0 && !r.chunked);
  if (r.header.has("Content-Length")) {
    FUZZ_CHECK(r.header.count("Content-Length") == 1);
    std::string_view v = r.header.get("Content-Length");
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    FUZZ_CHECK(!v.empty());
    for (char c : v) FUZZ_CHECK(is_digit(c));
    // Leading zeros are allowed; the number itself is the content length.
    while (v.size() > 1 && v.front() == '0') v.remove_prefix(1);
    if (r.method != "HEAD") FUZZ_CHECK(v == std::to_string(r.content_length));
  }

  // The asterisk form; CONNECT reads its target as an authority instead.
  if (r.target == "*" && r.method != "CONNECT") FUZZ_CHECK(r.path == "*");
  if (r.persistence & http::kCloseFlag) FUZZ_CHECK(r.persistence & http::kCloseWish);
  if (r.persistence & http::kKeepAliveWish) FUZZ_CHECK(r.major == 1 && r.minor == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view buf = fuzz::as_text(data, size);

  const std::size_t end = http::find_head_end(buf);
  FUZZ_CHECK(end == reference_head_end(buf));
  // A search resumed after a prefix that held no end finds the same end; the
  // offsets near the end exercise the look-back over CR and LF.
  const std::size_t searched = end == npos ? size : end - 1;
  for (std::size_t from :
       {std::size_t{0}, std::size_t{1}, searched / 2, searched - 1, searched - 2, searched - 3, searched}) {
    if (from > searched) continue;
    FUZZ_CHECK(http::find_head_end(buf, from) == end);
  }

  http::Request scratch;
  const auto line_failure = http::check_request_line(buf, scratch);
  const bool line_complete = buf.find('\n') != npos;
  if (!line_complete) FUZZ_CHECK(!line_failure);

  http::Request whole;
  const auto failure = http::parse_request_head(end == npos ? buf : buf.substr(0, end), false, whole);

  if (end == npos) {
    // An incomplete head is refused, at the end of input as well.
    http::Request at_eof;
    const auto eof_failure = http::parse_request_head(buf, true, at_eof);
    FUZZ_CHECK(failure && eof_failure);
    FUZZ_CHECK((eof_failure->status == http::HeadFailure::kNoReply) == buf.empty());
  } else {
    // Bytes after the head play no part, and neither does the end of input
    // once the head is complete.
    http::Request at_eof;
    http::Request reused = used_request();
    FUZZ_CHECK(same_failure(failure, http::parse_request_head(buf, true, at_eof)));
    FUZZ_CHECK(same_failure(failure, http::parse_request_head(buf, false, reused)));
    if (!failure) {
      FUZZ_CHECK(same_request(whole, at_eof));
      FUZZ_CHECK(same_request(whole, reused));
      check_accepted(buf, whole);
    }
  }

  // The early check of the request line agrees with the full parse.
  if (!failure) FUZZ_CHECK(!line_failure);
  if (line_failure) {
    FUZZ_CHECK(failure && failure->status == line_failure->status && failure->detail == line_failure->detail);
    FUZZ_CHECK(line_failure->status != http::HeadFailure::kNoReply);
  }
  return 0;
}
