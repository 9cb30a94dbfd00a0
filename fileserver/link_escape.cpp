#include "fileserver/link_escape.h"

#include "http/escape.h"

namespace fileserver {

namespace {

// Escaping keeps ":" and "/" as they are, so the raw text answers where the
// first of them lies in the escaped text too.
bool colon_before_first_slash(std::string_view text) {
  const std::size_t colon = text.find(':');
  return colon != std::string_view::npos && colon < text.find('/');
}

}  // namespace

void append_link_target(std::string& out, std::string_view display_name) {
  // A file named "*" keeps its bare asterisk (a directory of that name is
  // "*/" here and is escaped like any other).
  if (display_name == "*") {
    out.append(display_name);
    return;
  }
  if (colon_before_first_slash(display_name)) out.append("./");
  http::append_escaped_path(out, display_name);
}

std::string link_target(std::string_view display_name) {
  std::string out;
  append_link_target(out, display_name);
  return out;
}

}  // namespace fileserver
