#include "fileserver/link_escape.h"

#include "http/path.h"

#include <algorithm>

namespace fileserver {

namespace {

std::size_t url_path_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += http::keeps_in_path(c) ? 1 : 3;
  return n;
}

// Escaping keeps ":" and "/" as they are, so the raw text answers where the
// first of them lies in the escaped text too.
bool colon_before_first_slash(std::string_view text) {
  const std::size_t colon = text.find(':');
  return colon != std::string_view::npos && colon < text.find('/');
}

// The entity of a byte that HTML text must not hold raw; empty for the others.
std::string_view html_entity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    default: return {};
  }
}

}  // namespace

void append_url_path(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::size_t at = out.size();
  out.resize(at + url_path_length(text));
  char* p = out.data() + at;
  for (unsigned char c : text) {
    if (http::keeps_in_path(c)) {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = '%';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 0x0F];
    }
  }
}

void append_link_target(std::string& out, std::string_view display_name) {
  // A file named "*" keeps its bare asterisk (a directory of that name is
  // "*/" here and is escaped like any other).
  if (display_name == "*") {
    out.append(display_name);
    return;
  }
  if (colon_before_first_slash(display_name)) out.append("./");
  append_url_path(out, display_name);
}

void append_html_text(std::string& out, std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    const std::string_view entity = html_entity(c);
    n += entity.empty() ? 1 : entity.size();
  }
  const std::size_t at = out.size();
  out.resize(at + n);
  char* p = out.data() + at;
  for (char c : text) {
    const std::string_view entity = html_entity(c);
    if (entity.empty()) {
      *p++ = c;
    } else {
      p = std::copy(entity.begin(), entity.end(), p);
    }
  }
}

std::string link_target(std::string_view display_name) {
  std::string out;
  append_link_target(out, display_name);
  return out;
}

std::string html_text(std::string_view text) {
  std::string out;
  append_html_text(out, text);
  return out;
}

}  // namespace fileserver
