// Textual path cleaning: request paths and their canonical form.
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

}  // namespace http
