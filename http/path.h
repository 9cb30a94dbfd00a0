// Textual path cleaning: request paths, their canonical form, and the
// cleaned path that routing hands on.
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

// Whether the path is its own canonical form (canonical_path(path) == path),
// told without making that form: rooted, and no element empty (but the one
// after a trailing "/"), "." or "..".
bool is_canonical_path(std::string_view path);

// A request path as routing hands it on, cleaned once there. Views into the
// request record or the router's own text, valid while the handler runs.
struct RequestPath {
  std::string_view sent;    // the request path, with "/" put in front when it had none
  std::string_view served;  // sent cleaned: rooted, no trailing "/" unless it is "/"
};

}  // namespace http
