#include "http/escape.h"

#include <algorithm>

#include "sys/ascii.h"

namespace http {

namespace {

char* put_percent(char* p, unsigned char c, const char* digits) {
  *p++ = '%';
  *p++ = digits[c >> 4];
  *p++ = digits[c & 15];
  return p;
}

// An escaping: how many bytes a byte becomes, and writing them.
struct PathEscape {
  static std::size_t length(unsigned char c) { return keeps_in_path(c) ? 1 : 3; }
  static char* write(unsigned char c, char* p) {
    if (!keeps_in_path(c)) return put_percent(p, c, sys::kUpperHexDigits);
    *p = static_cast<char>(c);
    return p + 1;
  }
};

struct HtmlEscape {
  // The entity of a byte that HTML text must not hold raw; empty for the others.
  static std::string_view entity(unsigned char c) {
    switch (c) {
      case '&': return "&amp;";
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '"': return "&#34;";
      case '\'': return "&#39;";
      default: return {};
    }
  }
  static std::size_t length(unsigned char c) {
    const std::string_view e = entity(c);
    return e.empty() ? 1 : e.size();
  }
  static char* write(unsigned char c, char* p) {
    const std::string_view e = entity(c);
    if (!e.empty()) return std::copy(e.begin(), e.end(), p);
    *p = static_cast<char>(c);
    return p + 1;
  }
};

struct HighByteEscape {
  static std::size_t length(unsigned char c) { return c >= 0x80 ? 3 : 1; }
  static char* write(unsigned char c, char* p) {
    if (c >= 0x80) return put_percent(p, c, sys::kLowerHexDigits);
    *p = static_cast<char>(c);
    return p + 1;
  }
};

// Count, then fill: the output grows once, and text that needs no escape is
// one copy.
template <class Escape>
void append_escaped(std::string& out, std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += Escape::length(c);
  if (n == text.size()) {
    out.append(text);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + n);
  char* p = out.data() + at;
  for (unsigned char c : text) p = Escape::write(c, p);
}

}  // namespace

void append_escaped_path(std::string& out, std::string_view text) { append_escaped<PathEscape>(out, text); }

void append_escaped_html(std::string& out, std::string_view text) { append_escaped<HtmlEscape>(out, text); }

void append_escaped_high_bytes(std::string& out, std::string_view text) {
  append_escaped<HighByteEscape>(out, text);
}

}  // namespace http
