// The link target of a listed name, also the target of the file service's
// directory redirect: the name URL-path escaped, with two rules of its own.
#pragma once

#include <string>
#include <string_view>

namespace fileserver {

// Appends the link target for a display name ("docs/" for a directory): the
// URL-path escape, except that a lone "*" stays as it is, and "./" goes in
// front when a ":" comes before the first "/" (so it cannot read as a scheme).
void append_link_target(std::string& out, std::string_view display_name);

// The link target of a display name, as a new string.
std::string link_target(std::string_view display_name);

}  // namespace fileserver
