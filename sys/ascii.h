// ASCII character classes, case and hex digits for protocol and database
// text. Never the locale: a byte of 0x80 or more is no letter or digit here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sys {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// A-Z to a-z; every other byte as it is.
constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }
// a-z to A-Z; every other byte as it is.
constexpr char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - ('a' - 'A')) : c; }

// The value of a hex digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// The hex digits by value, for writing %XX escapes (upper case) and hex
// numbers (lower case).
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// Whether a and b are equal once A-Z are lower-cased.
constexpr bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

// Writes text with A-Z lower-cased to out (room for text.size() bytes);
// returns the written bytes.
constexpr std::string_view to_lower_into(std::string_view text, char* out) {
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = to_lower(text[i]);
  return {out, text.size()};
}

// The text with A-Z lower-cased.
constexpr std::string to_lower(std::string_view text) {
  std::string out(text.size(), '\0');
  to_lower_into(text, out.data());
  return out;
}

}  // namespace sys
