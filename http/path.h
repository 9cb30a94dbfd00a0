// Textual path cleaning and the escapes used in redirect targets.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Cleans a slash-separated path without looking at the file system: runs of
// "/" become one, "." elements go, ".." removes the element before it and
// never climbs above the root; a trailing "/" goes; empty becomes "." for a
// relative path and "/" for a rooted one.
std::string clean_path(std::string_view path);

// The canonical form of a request path: rooted, cleaned, and keeping a
// trailing "/" it had.
std::string canonical_path(std::string_view path);

namespace detail {
struct PathKeepTable {
  bool keep[256] = {};
  constexpr PathKeepTable() {
    for (int c = 0; c < 256; ++c)
      keep[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    for (unsigned char c : std::string_view("-._~$&+,/:;=@")) keep[c] = true;
  }
};
inline constexpr PathKeepTable kPathKeep{};
}  // namespace detail

// Whether the path escaping keeps the byte as it is: letters, digits and
// - . _ ~ $ & + , / : ; = @.
inline bool keeps_in_path(unsigned char c) { return detail::kPathKeep.keep[c]; }

// Escapes a path for a redirect target: letters, digits and - . _ ~ $ & + , / : ; = @
// stay, every other byte becomes %XX in upper case.
std::string escape_path(std::string_view path);

// Replaces the characters & < > " ' by their HTML entities.
std::string escape_html(std::string_view text);

}  // namespace http
