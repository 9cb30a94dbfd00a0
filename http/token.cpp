/*
 * Looks for a token in a field value, ignoring ASCII case, by two different rules. has_token
 * accepts a match bounded by blanks, commas or the ends of the value, while list_has_token
 * compares whole comma-separated elements, so "a b" holds "a" only for the former.
 */
#include "http/token.h"

#include "sys/ascii.h"

namespace http {

namespace {

using sys::equals_ignoring_case;

inline bool is_token_boundary(char c) { return c == ' ' || c == ',' || c == '\t'; }

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool has_token(std::string_view first_value, std::string_view token) {
  if (first_value == token) return true;
  // The size check also keeps the scan from starting on a value shorter than the token.
  if (token.empty() || token.size() > first_value.size()) return false;
  // Every occurrence counts, not only the first: "xclose, close" holds close.
  for (std::size_t at = 0; at + token.size() <= first_value.size(); ++at) {
    if (!equals_ignoring_case(first_value.substr(at, token.size()), token)) continue;
    std::size_t end = at + token.size();
    bool left_ok = at == 0 || is_token_boundary(first_value[at - 1]);
    bool right_ok = end == first_value.size() || is_token_boundary(first_value[end]);
    if (left_ok && right_ok) return true;
  }
  return false;
}

// Blanks around an element are dropped, but an empty element stays and equals an empty token.
bool list_has_token(std::string_view value, std::string_view token) {
  while (true) {
    std::size_t comma = value.find(',');
    // Without a comma, npos makes this the whole remainder, so the last element is compared before
    // the loop ends.
    std::string_view element = value.substr(0, comma);
    while (!element.empty() && is_blank(element.front())) element.remove_prefix(1);
    while (!element.empty() && is_blank(element.back())) element.remove_suffix(1);
    if (equals_ignoring_case(element, token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace http
