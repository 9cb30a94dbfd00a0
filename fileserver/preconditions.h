// Conditional requests: the five header tests and their evaluation order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/header_map.h"

namespace fileserver {

// Outcome of one conditional-header test.
enum class TestResult { none, yes, no };  // no opinion, true, false

// How an entity-tag list (If-Match, If-None-Match) ended when scanned.
enum class TagListEnd { end_of_list, star, malformed };

// Scans a list of entity tags. No tag ever matches, as replies carry none.
TagListEnd scan_entity_tags(std::string_view value);

// Length of the entity tag (optional "W/", quoted opaque part) at the start
// of the text; 0 when there is none.
std::size_t entity_tag_length(std::string_view text);

// Modification times below are whole seconds since the epoch (fraction
// dropped); none when the time is unset (exactly the epoch). Header values
// are the first field line's value; empty means absent.

// If-Match: yes only for "*".
TestResult check_if_match(std::string_view value);
// If-Unmodified-Since: yes when the file is not newer than the date.
TestResult check_if_unmodified_since(std::string_view value, std::optional<std::int64_t> mtime);
// If-None-Match: no only for "*".
TestResult check_if_none_match(std::string_view value);
// If-Modified-Since, for GET and HEAD: no (not modified) when the file is not
// newer than the date.
TestResult check_if_modified_since(std::string_view method, std::string_view value,
                                   std::optional<std::int64_t> mtime);
// If-Range, for GET and HEAD: yes only for a date of the very second of the
// modification time (an unset time counts as the epoch).
TestResult check_if_range(std::string_view method, std::string_view value, std::optional<std::int64_t> mtime);

// What the conditional headers decide for a request.
enum class PreconditionOutcome {
  proceed,              // serve the content
  not_modified,         // 304
  precondition_failed,  // 412
};

struct PreconditionResult {
  PreconditionOutcome outcome;
  // The Range value to honour when proceeding; empty when If-Range voids it.
  // Views into the header map.
  std::string_view range_text;
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since
// and If-Range in the order of RFC 7232 section 6.
PreconditionResult evaluate_preconditions(std::string_view method, const http::HeaderMap& headers,
                                          std::optional<std::int64_t> mtime);

}  // namespace fileserver
