// Media types from the MIME databases: parsing, re-formatting and the stored
// form of a database type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "mimetypes/media_type.h"
#include "sys/ascii.h"

namespace {

bool is_lower_token(std::string_view s) {
  if (!mimetypes::is_token(s)) return false;
  for (char c : s) FUZZ_CHECK(!sys::is_upper(c));
  return true;
}

void check_well_formed(const mimetypes::MediaType& m) {
  const std::size_t slash = m.type.find('/');
  FUZZ_CHECK(is_lower_token(m.type.substr(0, slash)));
  if (slash != std::string::npos) FUZZ_CHECK(is_lower_token(m.type.substr(slash + 1)));
  for (const auto& [name, value] : m.params) FUZZ_CHECK(is_lower_token(name));
}

bool same(const mimetypes::MediaType& a, const mimetypes::MediaType& b) {
  return a.type == b.type && a.params == b.params;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const auto parsed = mimetypes::parse_media_type(text);
  const auto stored = mimetypes::decide_stored_type(text);
  FUZZ_CHECK(parsed.has_value() == stored.has_value());
  if (!parsed) return 0;
  check_well_formed(*parsed);

  // Re-formatted, a valid type is valid again, with the same type and
  // parameters, and formatting is then stable. The text is plain ASCII.
  const std::string formatted = mimetypes::format_media_type(*parsed);
  for (unsigned char c : formatted) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c < 0x7F));
  const auto reparsed = mimetypes::parse_media_type(formatted);
  FUZZ_CHECK(reparsed.has_value());
  FUZZ_CHECK(same(*parsed, *reparsed));
  FUZZ_CHECK(mimetypes::format_media_type(*reparsed) == formatted);

  // The stored form: text types without a charset get charset=utf-8, every
  // other type is kept byte for byte.
  const auto charset = parsed->params.find("charset");
  if (text.starts_with("text/") && (charset == parsed->params.end() || charset->second.empty())) {
    const auto stored_type = mimetypes::parse_media_type(*stored);
    FUZZ_CHECK(stored_type.has_value());
    FUZZ_CHECK(stored_type->type == parsed->type);
    FUZZ_CHECK(stored_type->params.at("charset") == "utf-8");
    FUZZ_CHECK(stored_type->params.size() == parsed->params.size() + (charset == parsed->params.end()));
  } else {
    FUZZ_CHECK(*stored == text);
  }
  return 0;
}
