// Entity-tag lists (If-Match, If-None-Match) and the entity tag at the start
// of an If-Range value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fileserver/preconditions.h"
#include "fuzz_check.h"

namespace {

using fileserver::TagListEnd;
using fileserver::TestResult;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_tag_char(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = fuzz::as_text(data, size);

  // The tag at the start: optional W/, a quoted run of tag characters.
  const std::size_t n = fileserver::entity_tag_length(value);
  if (n > 0) {
    const std::size_t open = value.starts_with("W/") ? 2 : 0;
    FUZZ_CHECK(n >= open + 2 && n <= value.size());
    FUZZ_CHECK(value[open] == '"' && value[n - 1] == '"');
    for (std::size_t i = open + 1; i + 1 < n; ++i)
      FUZZ_CHECK(is_tag_char(static_cast<unsigned char>(value[i])));
    // Text after the tag does not change where it ends.
    FUZZ_CHECK(fileserver::entity_tag_length(std::string(value.substr(0, n)) + "\"x\"") == n);
  }

  const TagListEnd end = fileserver::scan_entity_tags(value);
  if (end == TagListEnd::star) FUZZ_CHECK(value.find('*') != std::string_view::npos);
  if (trim(value).empty()) FUZZ_CHECK(end == TagListEnd::end_of_list);
  // The scan goes on after a tag, with or without a comma, and leading
  // commas and a tag of its own in front change nothing.
  if (n > 0) FUZZ_CHECK(fileserver::scan_entity_tags(value.substr(n)) == end);
  FUZZ_CHECK(fileserver::scan_entity_tags(std::string(" ,\t,") + std::string(value)) == end);
  FUZZ_CHECK(fileserver::scan_entity_tags(std::string("W/\"v1\", ") + std::string(value)) == end);

  // The header tests read the scan as the rules say.
  if (!value.empty()) {
    FUZZ_CHECK(fileserver::check_if_match(value) ==
               (end == TagListEnd::star ? TestResult::yes : TestResult::no));
    FUZZ_CHECK(fileserver::check_if_none_match(value) ==
               (end == TagListEnd::star ? TestResult::no : TestResult::yes));
  } else {
    FUZZ_CHECK(fileserver::check_if_match(value) == TestResult::none);
    FUZZ_CHECK(fileserver::check_if_none_match(value) == TestResult::none);
  }

  // If-Range: a value that starts with an entity tag never matches; other
  // methods than GET and HEAD have no opinion.
  if (!value.empty()) {
    if (fileserver::entity_tag_length(trim(value)) > 0)
      FUZZ_CHECK(fileserver::check_if_range("GET", value, 784111777) == TestResult::no);
    FUZZ_CHECK(fileserver::check_if_range("POST", value, 784111777) == TestResult::none);
    FUZZ_CHECK(fileserver::check_if_range("get", value, std::nullopt) == TestResult::none);
  }
  return 0;
}
