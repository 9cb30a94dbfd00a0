#include "http/target.h"

#include "http/escape.h"
#include "http/request.h"
#include "sys/ascii.h"

namespace http {

namespace {

using sys::hex_value;
using sys::is_alnum;
using sys::is_alpha;
using sys::is_digit;

// Unreserved and sub-delimiter characters, ":", "@" and "%".
bool is_userinfo_char(char c) {
  if (is_alnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '%': return true;
    default: return false;
  }
}

inline bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }

// Host rules: an IP literal "[...]" may only be followed by ":" and digits,
// any other host by an all-digit port after its last ":"; percent-escapes
// may only stand for bytes of 0x80 and above, or be "%25".
bool is_valid_host(std::string_view host) {
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
  }
  for (char c : port)
    if (!is_digit(c)) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') continue;
    if (i + 2 >= host.size()) return false;
    int hi = hex_value(host[i + 1]);
    int lo = hex_value(host[i + 2]);
    if (hi < 0 || lo < 0) return false;
    if (hi < 8 && host.substr(i, 3) != "%25") return false;
    i += 2;
  }
  return true;
}

// Whether every "%" of the text starts an escape of two hexadecimal digits.
bool has_valid_escapes(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 3)) {
    if (i + 2 >= text.size() || hex_value(text[i + 1]) < 0 || hex_value(text[i + 2]) < 0) return false;
  }
  return true;
}

// Checks an authority; nothing of it is kept (no later layer reads it).
bool check_authority(std::string_view authority) {
  std::string_view host = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    for (char c : info)
      if (!is_userinfo_char(c)) return false;
    if (!has_valid_escapes(info)) return false;
    host = authority.substr(at + 1);
  }
  return is_valid_host(host);
}

// Splits off the query of rest; a lone trailing "?" leaves no query.
void split_query(std::string_view& rest, Request& out) {
  std::size_t q = rest.find('?');
  if (q == std::string_view::npos) return;
  out.raw_query.assign(rest.substr(q + 1));
  rest = rest.substr(0, q);
}

}  // namespace

bool unescape_percent(std::string_view text, std::string& out) {
  out.clear();
  if (text.find('%') == std::string_view::npos) {
    out.assign(text);
    return true;
  }
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool is_standard_escaping(std::string_view decoded, std::string_view received) {
  std::size_t j = 0;
  for (unsigned char c : decoded) {
    if (keeps_in_path(c)) {
      if (j >= received.size() || static_cast<unsigned char>(received[j]) != c) return false;
      ++j;
    } else {
      if (j + 3 > received.size() || received[j] != '%' || received[j + 1] != sys::kUpperHexDigits[c >> 4] ||
          received[j + 2] != sys::kUpperHexDigits[c & 15])
        return false;
      j += 3;
    }
  }
  return j == received.size();
}

bool parse_target(std::string_view target, bool connect_authority, Request& out) {
  out.path.clear();
  out.raw_query.clear();
  for (unsigned char c : target)
    if (c < 0x20 || c == 0x7F) return false;
  if (target.empty()) return false;

  std::string_view rest = target;
  if (connect_authority) {
    split_query(rest, out);
    std::size_t slash = rest.find('/');
    if (!check_authority(rest.substr(0, slash))) return false;
    return slash == std::string_view::npos || unescape_percent(rest.substr(slash), out.path);
  }

  if (target == "*") {
    // Not = "*": after clear() g++ 12 -O3 warns of an overlap that cannot be.
    out.path.assign(1, '*');
    return true;
  }

  bool has_scheme = false;
  if (is_alpha(target.front())) {
    std::size_t i = 1;
    while (i < target.size() && is_scheme_char(target[i])) ++i;
    if (i < target.size() && target[i] == ':') {
      has_scheme = true;
      rest = target.substr(i + 1);
    }
  } else if (target.front() == ':') {
    return false;
  }

  split_query(rest, out);
  // A scheme target without a path (mailto:a@b): its remainder is not kept.
  if (rest.empty() || rest.front() != '/') return has_scheme;

  if (has_scheme && rest.substr(0, 2) == "//") {
    std::string_view after = rest.substr(2);
    std::size_t slash = after.find('/');
    if (!check_authority(after.substr(0, slash))) return false;
    rest = slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  }
  return unescape_percent(rest, out.path);
}

}  // namespace http
