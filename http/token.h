// Token tests on field values (Connection, Expect): whether a value names a
// given token.
#pragma once

#include <string_view>

namespace http {

// True when the first value of a field holds the token: the whole value, or an
// ASCII case-insensitive occurrence bounded on each side by the value's end, a
// space, a comma or a tab.
bool has_token(std::string_view first_value, std::string_view token);

// True when one comma-separated element of the value, trimmed of spaces and
// tabs, equals the token (ASCII case-insensitive).
bool list_has_token(std::string_view value, std::string_view token);

}  // namespace http
