/*
 * Decides from the conditional headers whether a request is served, answered as not modified or
 * refused, and whether its Range still counts. Each check returns none when its header is absent
 * or does not apply, and evaluate_preconditions uses that to fall back from a tag header to its
 * date counterpart. The tag checks share one list scanner, while the date checks compare whole
 * seconds.
 */
#include "fileserver/preconditions.h"

#include "http/date.h"

namespace fileserver {

namespace {

bool is_list_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_list_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_list_space(s.back())) s.remove_suffix(1);
  return s;
}

// Characters allowed inside the quotes of an entity tag.
bool is_etag_char(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80; }

bool is_get_or_head(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

// The length counts the prefix and both quotes: W/"ab" followed by anything gives 6, and the empty
// tag "" gives 2. Zero can therefore stand for "no tag".
std::size_t entity_tag_length(std::string_view text) {
  std::size_t i = 0;
  if (text.substr(0, 2) == "W/") i = 2;
  if (i >= text.size() || text[i] != '"') return 0;
  for (++i; i < text.size(); ++i) {
    if (text[i] == '"') return i + 1;
    if (!is_etag_char(static_cast<unsigned char>(text[i]))) return 0;
  }
  return 0;  // no closing quote
}

// A star is recognised after tags as well, so "a", * ends as star. Malformed text stops the scan
// at once, and a star behind it is not seen.
TagListEnd scan_entity_tags(std::string_view value) {
  // Each step consumes at least one character, so the loop ends.
  while (true) {
    value = trim(value);
    if (value.empty()) return TagListEnd::end_of_list;
    if (value.front() == ',') {
      value.remove_prefix(1);
      continue;
    }
    if (value.front() == '*') return TagListEnd::star;
    const std::size_t n = entity_tag_length(value);
    if (n == 0) return TagListEnd::malformed;
    // The tag would be compared with the reply's own here; replies have none.
    value.remove_prefix(n);
  }
}

TestResult check_if_match(std::string_view value) {
  if (value.empty()) return TestResult::none;
  // A list of tags and a malformed list both give no, which the evaluation turns into a failed
  // precondition.
  return scan_entity_tags(value) == TagListEnd::star ? TestResult::yes : TestResult::no;
}

TestResult check_if_none_match(std::string_view value) {
  if (value.empty()) return TestResult::none;
  // The mirror of If-Match: tags or malformed text give yes, so the request goes on.
  return scan_entity_tags(value) == TagListEnd::star ? TestResult::no : TestResult::yes;
}

TestResult check_if_unmodified_since(std::string_view value, std::optional<std::int64_t> mtime) {
  if (value.empty() || !mtime) return TestResult::none;
  const auto date = http::parse_http_date(value);
  // An unreadable date counts as an absent header, not as a failed test.
  if (!date) return TestResult::none;
  // Whole-second mtime <= date (with its fraction) exactly when mtime <= the date's second.
  return *mtime <= date->seconds ? TestResult::yes : TestResult::no;
}

TestResult check_if_modified_since(std::string_view method, std::string_view value,
                                   std::optional<std::int64_t> mtime) {
  if (!is_get_or_head(method) || value.empty() || !mtime) return TestResult::none;
  const auto date = http::parse_http_date(value);
  if (!date) return TestResult::none;
  // Same comparison as If-Unmodified-Since with the answers swapped: equal seconds mean not
  // modified.
  return *mtime <= date->seconds ? TestResult::no : TestResult::yes;
}

TestResult check_if_range(std::string_view method, std::string_view value,
                          std::optional<std::int64_t> mtime) {
  if (!is_get_or_head(method) || value.empty()) return TestResult::none;
  const std::string_view trimmed = trim(value);
  // A tag can never match, as replies carry none.
  if (entity_tag_length(trimmed) != 0) return TestResult::no;
  const auto date = http::parse_http_date(trimmed);
  // Unlike the other date tests, an unreadable date gives no here, which drops the range and
  // leaves the whole content to be served.
  if (!date) return TestResult::no;
  // Equality is required: a file older than the date does not match either.
  return date->seconds == mtime.value_or(0) ? TestResult::yes : TestResult::no;
}

PreconditionResult evaluate_preconditions(std::string_view method, const http::HeaderMap& headers,
                                          std::optional<std::int64_t> mtime) {
  TestResult r = check_if_match(headers.get("If-Match"));
  // The date is consulted only when If-Match is absent. A yes from If-Match settles this step
  // whatever the date says.
  if (r == TestResult::none) r = check_if_unmodified_since(headers.get("If-Unmodified-Since"), mtime);
  if (r == TestResult::no) return {PreconditionOutcome::precondition_failed, {}};

  switch (check_if_none_match(headers.get("If-None-Match"))) {
    case TestResult::no:
      return {is_get_or_head(method) ? PreconditionOutcome::not_modified
                                     : PreconditionOutcome::precondition_failed,
              {}};
    case TestResult::none:
      // Reached only without If-None-Match. A request with both headers, a tag list and a date
      // equal to mtime, proceeds, because the tag answer is yes.
      if (check_if_modified_since(method, headers.get("If-Modified-Since"), mtime) == TestResult::no)
        return {PreconditionOutcome::not_modified, {}};
      break;
    case TestResult::yes: break;
  }

  std::string_view range = headers.get("Range");
  // Only no clears the range. An absent If-Range gives none and keeps it.
  if (!range.empty() && check_if_range(method, headers.get("If-Range"), mtime) == TestResult::no) range = {};
  return {PreconditionOutcome::proceed, range};
}

}  // namespace fileserver
