// Replies as a client reads them from what the server wrote: the status
// line, the header fields and the body by its framing (a length, chunks, or
// the end of the stream). Header-only, so that any suite can use it, over a
// socket or over the in-memory stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// One parsed reply.
struct Reply {
  std::string raw;  // every byte of the reply: status line, head, body
  std::string status_line;
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string head;                                 // status line and header lines, without the empty line
  std::string body;                                 // decoded body (chunks joined)
  bool complete = false;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The reply at the start of bytes. head_only: the reply has no body
// (HEAD, 304, 204, 1xx). ended: no byte follows the ones given, so a body
// delimited by the end of the stream ends there, and a reply cut short is
// returned as far as it goes, not complete, with every byte in raw.
// Without ended, nullopt while the bytes do not hold the whole reply.
inline std::optional<Reply> parse_reply(std::string_view bytes, bool head_only, bool ended) {
  Reply r;
  const auto cut_short = [&]() -> std::optional<Reply> {
    if (!ended) return std::nullopt;
    r.raw = bytes;
    r.complete = false;
    return r;
  };
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return cut_short();
  r.head = bytes.substr(0, end);
  std::size_t pos = end + 4;
  const std::size_t line_end = r.head.find("\r\n");
  r.status_line = r.head.substr(0, line_end);
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  std::size_t p = line_end == std::string::npos ? r.head.size() : line_end + 2;
  while (p < r.head.size()) {
    std::size_t e = r.head.find("\r\n", p);
    if (e == std::string::npos) e = r.head.size();
    const std::string line = r.head.substr(p, e - p);
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
    p = e + 2;
  }
  const std::string te = r.header("Transfer-Encoding");
  const std::string cl = r.header("Content-Length");
  if (head_only) {
    // Nothing more to read.
  } else if (te == "chunked") {
    for (;;) {
      const std::size_t le = bytes.find("\r\n", pos);
      if (le == std::string_view::npos) return cut_short();
      const std::size_t size = std::stoul(std::string(bytes.substr(pos, le - pos)), nullptr, 16);
      if (bytes.size() < le + 2 + size + 2) return cut_short();
      r.body.append(bytes.substr(le + 2, size));
      pos = le + 2 + size + 2;
      if (size == 0) break;
    }
  } else if (!cl.empty()) {
    const std::size_t n = std::stoul(cl);
    if (bytes.size() < pos + n) {
      if (!ended) return std::nullopt;
      r.body = bytes.substr(pos);
      return cut_short();
    }
    r.body = bytes.substr(pos, n);
    pos += n;
  } else {
    // Delimited by the end of the stream.
    if (!ended) return std::nullopt;
    r.body = bytes.substr(pos);
    pos = bytes.size();
  }
  r.raw = bytes.substr(0, pos);
  r.complete = true;
  return r;
}

// Takes the first reply off the front of bytes, which hold everything the
// server wrote: their end is the end of the stream.
inline Reply take_reply(std::string& bytes, bool head_only = false) {
  Reply r = *parse_reply(bytes, head_only, true);
  bytes.erase(0, r.raw.size());
  return r;
}

namespace detail {

// Whether text is an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
inline bool is_fixdate(std::string_view t) {
  static constexpr std::string_view shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char want = shape[i];
    const char got = t[i];
    const bool digit = got >= '0' && got <= '9';
    const bool letter = (got >= 'A' && got <= 'Z') || (got >= 'a' && got <= 'z');
    if (want == '0' ? !digit : (want == 'A' || want == 'a') ? !letter : want != got) return false;
  }
  return true;
}

}  // namespace detail

// Replaces every "Date: <IMF-fixdate>\r\n" line in the bytes by the given text.
inline std::string replace_date_lines(std::string bytes, std::string_view with) {
  constexpr std::string_view prefix = "Date: ";
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = bytes.find(prefix, pos);
    if (at == std::string::npos) break;
    const std::size_t date = at + prefix.size();
    const std::string_view rest = std::string_view(bytes).substr(date);
    if (rest.size() >= 31 && detail::is_fixdate(rest.substr(0, 29)) && rest.substr(29, 2) == "\r\n") {
      out.append(bytes, pos, at - pos);
      out.append(with);
      pos = date + 31;
    } else {
      out.append(bytes, pos, date - pos);
      pos = date;
    }
  }
  out.append(bytes, pos, std::string::npos);
  return out;
}

}  // namespace testing_support
