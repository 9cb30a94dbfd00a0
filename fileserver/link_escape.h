// Escapes for the links of a directory listing and the targets of the file
// service's redirects. Each runs once to count the bytes and once to fill.
#pragma once

#include <string>
#include <string_view>

namespace fileserver {

// Appends the text escaped as a URL path: letters, digits and - . _ ~ $ & + ,
// / : ; = @ stay, every other byte becomes %XX (upper-case hex).
void append_url_path(std::string& out, std::string_view text);

// Appends the link target for a display name ("docs/" for a directory): the
// URL-path escape, except that a lone "*" stays as it is, and "./" goes in
// front when a ":" comes before the first "/" (so it cannot read as a scheme).
void append_link_target(std::string& out, std::string_view display_name);

// Appends the text with & < > " ' replaced by their HTML entities; every
// other byte, valid UTF-8 or not, is copied.
void append_html_text(std::string& out, std::string_view text);

// The link target of a display name, as a new string.
std::string link_target(std::string_view display_name);

// The HTML-escaped text, as a new string.
std::string html_text(std::string_view text);

}  // namespace fileserver
