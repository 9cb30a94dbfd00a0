// The escapes of a directory listing: link targets (URL path) and link texts
// (HTML), for any entry name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fileserver/link_escape.h"
#include "fuzz_check.h"
#include "http/escape.h"
#include "sys/ascii.h"

namespace {

using fuzz::kept_in_url_path;

// Undoes the URL path escape, checking its form on the way: kept bytes as
// they are, every other byte as "%" and two upper-case hex digits.
std::string unescape_url_path(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      FUZZ_CHECK(kept_in_url_path(static_cast<unsigned char>(text[i])));
      out.push_back(text[i]);
      continue;
    }
    FUZZ_CHECK(i + 2 < text.size() && fuzz::is_upper_hex(text[i + 1]) && fuzz::is_upper_hex(text[i + 2]));
    const char byte = static_cast<char>(sys::hex_value(text[i + 1]) * 16 + sys::hex_value(text[i + 2]));
    // Only bytes the escape does not keep are written as escapes.
    FUZZ_CHECK(!kept_in_url_path(static_cast<unsigned char>(byte)));
    out.push_back(byte);
    i += 2;
  }
  return out;
}

// Undoes the HTML escape, checking that "&" only starts one of its five
// entities and that none of the five characters is left raw.
std::string unescape_html(std::string_view text) {
  constexpr std::string_view kEntities[][2] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}};
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    FUZZ_CHECK(c != '<' && c != '>' && c != '"' && c != '\'');
    if (c != '&') {
      out.push_back(c);
      continue;
    }
    bool found = false;
    for (const auto& [entity, raw] : kEntities) {
      if (text.substr(i, entity.size()) == entity) {
        out.append(raw);
        i += entity.size() - 1;
        found = true;
        break;
      }
    }
    FUZZ_CHECK(found);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = fuzz::as_text(data, size);

  // Link target: the escaped name, "./" in front when a ":" comes before the
  // first "/", and a lone "*" as it is.
  const std::string target = fileserver::link_target(name);
  if (name == "*") {
    FUZZ_CHECK(target == "*");
  } else {
    const std::size_t colon = name.find(':');
    const bool guarded = colon != std::string_view::npos && colon < name.find('/');
    FUZZ_CHECK(!guarded || target.starts_with("./"));
    std::string_view escaped = target;
    if (guarded) escaped.remove_prefix(2);
    FUZZ_CHECK(unescape_url_path(escaped) == name);
    // The scheme-like prefix is gone: no ":" before the first "/".
    const std::size_t tcolon = target.find(':');
    FUZZ_CHECK(tcolon == std::string::npos || target.find('/') < tcolon);
  }

  // Appending keeps what the buffer held.
  std::string buffer = "<a href=\"";
  fileserver::append_link_target(buffer, name);
  FUZZ_CHECK(buffer == "<a href=\"" + target);
  std::string url = "x";
  http::append_escaped_path(url, name);
  FUZZ_CHECK(unescape_url_path(std::string_view(url).substr(1)) == name);
  FUZZ_CHECK(url.substr(1) == http::escape_path(name));

  // Link text: HTML-safe, and nothing but the five characters changed.
  const std::string text = http::escape_html(name);
  FUZZ_CHECK(unescape_html(text) == name);
  std::string line = "\">";
  http::append_escaped_html(line, name);
  FUZZ_CHECK(line == "\">" + text);
  return 0;
}
