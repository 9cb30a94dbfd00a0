#include "http/request_parser.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "http/target.h"
#include "http/token.h"
#include "sys/ascii.h"

namespace http {

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
using sys::is_digit;

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Content-Length values are compared and parsed without surrounding white
// space, line ends included.
std::string_view trim_length(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A quoted form of a value for failure details.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out.push_back(sys::kLowerHexDigits[c >> 4]);
      out.push_back(sys::kLowerHexDigits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// The generic 400 refusal.
[[gnu::cold, gnu::noinline]] HeadFailure bad(std::string detail) {
  return HeadFailure{400, {}, {}, std::move(detail), true};
}

// A refusal that names its cause after the reason phrase; made once the head
// is framed, so the read budget no longer applies.
[[gnu::cold, gnu::noinline]] HeadFailure refuse(int status, std::string_view text) {
  return HeadFailure{status, text, {}, std::string(text), false};
}

[[gnu::cold, gnu::noinline]] HeadFailure unsupported_coding(std::string detail) {
  return HeadFailure{501, {}, "Unsupported transfer encoding", std::move(detail), true};
}

// The line starting at pos, without its LF and one CR before it; pos moves
// past the LF. False when no LF follows.
bool next_line(std::string_view buf, std::size_t& pos, std::string_view& line) {
  std::size_t lf = buf.find('\n', pos);
  if (lf == std::string_view::npos) return false;
  line = buf.substr(pos, lf - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = lf + 1;
  return true;
}

bool parse_version(std::string_view p, int& major, int& minor) {
  if (p == "HTTP/1.1") {
    major = 1;
    minor = 1;
    return true;
  }
  if (p == "HTTP/1.0") {
    major = 1;
    minor = 0;
    return true;
  }
  if (p.size() != 8 || p.substr(0, 5) != "HTTP/" || !is_digit(p[5]) || p[6] != '.' || !is_digit(p[7]))
    return false;
  major = p[5] - '0';
  minor = p[7] - '0';
  return true;
}

std::optional<HeadFailure> parse_request_line(std::string_view line, Request& out) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return bad("malformed HTTP request " + quote(line));
  std::string_view method = line.substr(0, sp1);
  std::string_view rest = line.substr(sp1 + 1);
  std::size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) return bad("malformed HTTP request " + quote(line));
  std::string_view target = rest.substr(0, sp2);
  std::string_view protocol = rest.substr(sp2 + 1);

  if (!is_token(method)) return bad("invalid method " + quote(method));
  if (!parse_version(protocol, out.major, out.minor)) return bad("malformed HTTP version " + quote(protocol));
  bool connect_authority = method == "CONNECT" && !target.empty() && target.front() != '/';
  if (!parse_target(target, connect_authority, out)) return bad("malformed request target " + quote(target));

  out.method.assign(method);
  out.target.assign(target);
  return std::nullopt;
}

// One logical field line (continuations already joined).
bool add_field_line(std::string_view line, HeaderMap& out) {
  while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  if (name.empty()) return true;
  out.add(name, value);
  return true;
}

// Host values may hold letters, digits and ! $ % & ' ( ) * + , - . : ; = [ ] _ ~.
bool is_valid_host_value(std::string_view v) {
  for (char c : v) {
    if (sys::is_alnum(c)) continue;
    if (!std::strchr("!$%&'()*+,-.:;=[]_~", c) || c == '\0') return false;
  }
  return true;
}

bool is_valid_field_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Parses a Content-Length made of decimal digits only into n; false when it
// has another byte or exceeds the largest signed 64-bit number.
bool parse_content_length(std::string_view v, std::int64_t& n) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (v.empty()) return false;
  n = 0;
  for (char c : v) {
    if (!is_digit(c)) return false;
    int d = c - '0';
    if (n > (kMax - d) / 10) return false;
    n = n * 10 + d;
  }
  return true;
}

void reset_request(Request& out) {
  out.method.clear();
  out.target.clear();
  out.major = 1;
  out.minor = 1;
  out.header.clear();
  out.content_length = 0;
  out.chunked = false;
  out.persistence = 0;
  out.trailer.reset();
}

// Transfer-Encoding, Content-Length and Trailer: decides how the body is
// delimited. Requests that carry conflicting framing are served but marked
// untrusted, so that no bytes of theirs are ever read as a next request.
std::optional<HeadFailure> apply_body_framing(Request& out) {
  HeaderMap& h = out.header;
  bool is_head = out.method == "HEAD";
  bool is_10 = out.major == 1 && out.minor == 0;

  bool te_chunked = false;
  if (h.has("Transfer-Encoding")) {
    std::vector<std::string_view> te = h.values("Transfer-Encoding");
    if (is_10) {
      // Ignored, but the peer frames its body by a rule we do not follow.
      out.persistence |= kUntrustedBody;
    } else if (te.size() != 1) {
      std::string joined;
      for (std::string_view v : te) joined.append(joined.empty() ? "" : ",").append(v);
      return unsupported_coding("too many transfer encodings: " + quote(joined));
    } else if (!sys::equals_ignoring_case(te.front(), "chunked")) {
      return unsupported_coding("unsupported transfer encoding: " + quote(te.front()));
    } else {
      te_chunked = true;
    }
    h.erase("Transfer-Encoding");
  }
  if (te_chunked && h.has("Content-Length")) {
    // A length beside chunked framing is how bodies get smuggled past proxies.
    h.erase("Content-Length");
    out.persistence |= kUntrustedBody;
  }

  std::vector<std::string_view> cl = h.values("Content-Length");
  std::string_view length;
  if (!cl.empty()) {
    length = trim_length(cl.front());
    for (std::string_view v : cl)
      if (trim_length(v) != length)
        return bad("http: message cannot contain multiple Content-Length headers; got " + quote(cl.back()));
    if (cl.size() > 1) {
      std::string first(cl.front());
      h.set("Content-Length", first);
      cl = h.values("Content-Length");
      length = trim_length(cl.front());
    }
  }

  if (is_head) {
    if (!cl.empty() && length != "0")
      return bad("http: method cannot contain a Content-Length; got " + quote(cl.front()));
    out.content_length = 0;
    // The body is not read, so its bytes would arrive as the next request.
    if (te_chunked) out.persistence |= kUntrustedBody;
    return std::nullopt;
  }

  if (te_chunked) {
    out.content_length = -1;
    out.chunked = true;
    if (h.has("Trailer")) {
      HeaderMap announced;
      for (std::string_view v : h.values("Trailer")) {
        while (true) {
          std::size_t comma = v.find(',');
          std::string_view name = trim_blanks(v.substr(0, comma));
          if (!name.empty()) {
            std::string canonical = canonical_name(name);
            if (canonical == "Transfer-Encoding" || canonical == "Trailer" || canonical == "Content-Length")
              return bad("bad trailer key " + quote(name));
            announced.declare(canonical);
          }
          if (comma == std::string_view::npos) break;
          v.remove_prefix(comma + 1);
        }
      }
      h.erase("Trailer");
      out.trailer = std::move(announced);
    }
    return std::nullopt;
  }

  if (!cl.empty()) {
    if (length.empty()) {
      h.erase("Content-Length");
    } else if (!parse_content_length(length, out.content_length)) {
      return bad("bad Content-Length " + quote(cl.front()));
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t find_head_end(std::string_view buf, std::size_t from) {
  const char* data = buf.data();
  std::size_t i = from;
  while (i < buf.size()) {
    const void* hit = std::memchr(data + i, '\n', buf.size() - i);
    if (hit == nullptr) return std::string_view::npos;
    i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    // An empty line is an LF right after an LF, or after CR LF. Either way an
    // earlier line exists, so the request line never counts.
    if ((i >= 1 && data[i - 1] == '\n') || (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n'))
      return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

bool parse_header_block(std::string_view block, HeaderMap& out) {
  std::size_t pos = 0;
  std::string_view line;
  if (!next_line(block, pos, line)) return false;
  if (!line.empty() && is_blank(line.front())) return false;

  // The field being collected: a view of its line, or `joined` once a
  // continuation line has been appended.
  std::string_view current;
  std::string joined;
  bool have = false;
  bool is_joined = false;
  while (!line.empty()) {
    if (is_blank(line.front())) {
      if (!is_joined) {
        joined.assign(trim_blanks(current));
        is_joined = true;
      } else {
        while (!joined.empty() && is_blank(joined.back())) joined.pop_back();
      }
      joined.push_back(' ');
      joined.append(trim_blanks(line));
    } else {
      if (have && !add_field_line(is_joined ? std::string_view(joined) : current, out)) return false;
      current = line;
      have = true;
      is_joined = false;
    }
    if (!next_line(block, pos, line)) return false;
  }
  return !have || add_field_line(is_joined ? std::string_view(joined) : current, out);
}

std::optional<HeadFailure> check_request_line(std::string_view buf, Request& scratch) {
  std::size_t pos = 0;
  std::string_view line;
  if (!next_line(buf, pos, line)) return std::nullopt;
  return parse_request_line(line, scratch);
}

std::optional<HeadFailure> parse_request_head(std::string_view head, bool at_eof, Request& out) {
  reset_request(out);
  if (head.empty()) return HeadFailure{HeadFailure::kNoReply, {}, {}, "EOF", true};

  std::size_t pos = 0;
  std::string_view line;
  bool line_complete = next_line(head, pos, line);
  // Input that ended inside the request line still forms the line.
  if (!line_complete) line = head;
  if (auto failure = parse_request_line(line, out)) return failure;

  std::size_t end = find_head_end(head);
  if (!line_complete || end == std::string_view::npos)
    return bad(at_eof ? "unexpected EOF" : "incomplete request head");
  if (!parse_header_block(head.substr(pos, end - pos), out.header)) return bad("malformed MIME header block");
  HeaderMap& h = out.header;
  bool no_fields = h.empty();

  const std::size_t hosts = h.count("Host");
  if (hosts > 1) return bad("too many Host headers");

  if (h.get("Pragma") == "no-cache" && !h.has("Cache-Control")) h.add("Cache-Control", "no-cache");

  bool any_close = false;
  bool any_keep_alive = false;
  h.each_value("Connection", [&](std::string_view v) {
    any_close = any_close || list_has_token(v, "close");
    any_keep_alive = any_keep_alive || list_has_token(v, "keep-alive");
  });
  bool is_10 = out.major == 1 && out.minor == 0;
  if (is_10 ? !(any_keep_alive && !any_close) : any_close) out.persistence |= kCloseFlag;

  if (auto failure = apply_body_framing(out)) return failure;

  // The HTTP/2 preface; only the text "HTTP/2.0" gives version 2.0.
  const bool is_pri =
      out.method == "PRI" && out.target == "*" && out.major == 2 && out.minor == 0 && no_fields;
  if (is_pri) {
    out.content_length = -1;
    out.persistence |= kCloseFlag | kUntrustedBody;
  }

  if (out.major != 1 && !is_pri) return refuse(505, "unsupported protocol version");

  if (hosts == 0 && out.at_least(1, 1) && !is_pri && out.method != "CONNECT")
    return refuse(400, "missing required Host header");
  if (hosts == 1 && !is_valid_host_value(h.get("Host"))) return refuse(400, "malformed Host header");

  for (const Field& f : h.fields()) {
    if (!is_token(f.name)) return refuse(400, "invalid header name");
    if (!is_valid_field_value(f.value)) return refuse(400, "invalid header value");
  }

  h.erase("Host");
  std::string_view connection = h.get("Connection");
  if (is_10 && has_token(connection, "keep-alive")) out.persistence |= kKeepAliveWish;
  if ((out.persistence & kCloseFlag) || has_token(connection, "close")) out.persistence |= kCloseWish;
  return std::nullopt;
}

}  // namespace http
