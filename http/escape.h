// The escapes of reply text: URL paths (redirect targets, listing links),
// HTML text (listing names, the redirect body) and the Location value of the
// router's redirect. Each appends to the caller's buffer in two passes: one
// counts the escaped length, one fills the bytes in place.
#pragma once

#include <string>
#include <string_view>

#include "sys/ascii.h"

namespace http {

namespace detail {
struct PathKeepTable {
  bool keep[256] = {};
  constexpr PathKeepTable() {
    for (int c = 0; c < 256; ++c) keep[c] = sys::is_alnum(static_cast<char>(c));
    for (unsigned char c : std::string_view("-._~$&+,/:;=@")) keep[c] = true;
  }
};
inline constexpr PathKeepTable kPathKeep{};
}  // namespace detail

// Whether URL-path escaping keeps the byte as it is: ASCII letters, digits and
// - . _ ~ $ & + , / : ; = @.
inline bool keeps_in_path(unsigned char c) { return detail::kPathKeep.keep[c]; }

// Appends text escaped as a URL path: the bytes keeps_in_path keeps stay,
// every other byte becomes %XX (upper-case hex).
void append_escaped_path(std::string& out, std::string_view text);

// Appends text with & < > " ' replaced by &amp; &lt; &gt; &#34; &#39;; every
// other byte, valid UTF-8 or not, is copied.
void append_escaped_html(std::string& out, std::string_view text);

// Appends text with every byte of 0x80 or more written as %xx (lower-case
// hex) and every other byte as it is: what a Location value may not carry raw.
void append_escaped_high_bytes(std::string& out, std::string_view text);

// The URL-path escape of text, as a new string.
inline std::string escape_path(std::string_view text) {
  std::string out;
  append_escaped_path(out, text);
  return out;
}

// The HTML escape of text, as a new string.
inline std::string escape_html(std::string_view text) {
  std::string out;
  append_escaped_html(out, text);
  return out;
}

}  // namespace http
