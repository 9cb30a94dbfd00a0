/*
 * Turns a Range header value into start and length pairs that lie within a content size, and
 * formats the Content-Range values for replies. Parsing goes element by element between commas,
 * clips ends to the size and remembers whether an element fell outside it. A syntax error anywhere
 * discards what was gathered, so a result holds either ranges or an error, never both.
 */
#include "fileserver/range.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace fileserver {

namespace {

constexpr std::string_view kInvalid = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

bool is_range_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_range_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_range_space(s.back())) s.remove_suffix(1);
  return s;
}

// A whole field as a signed 64-bit decimal: optional "+" or "-", then digits
// only. Values beyond 64 bits do not parse.
std::optional<std::int64_t> parse_int(std::string_view s) {
  std::size_t first_digit = 0;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);  // from_chars takes no "+"
  else if (!s.empty() && s.front() == '-') first_digit = 1;
  // Requires a digit after the one optional sign, so "+-5" and a lone "-" are refused.
  if (s.size() <= first_digit || s[first_digit] < '0' || s[first_digit] > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing characters such as "12x", and ec reports values that do not
  // fit.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view RangeSet::message() const {
  switch (error) {
    case RangeError::invalid: return kInvalid;
    case RangeError::no_overlap: return kNoOverlap;
    case RangeError::none: break;
  }
  return {};
}

// Clears out first, so the same RangeSet can be reused between calls. Empty text leaves no ranges
// and no error.
void parse_ranges(std::string_view text, std::int64_t size, RangeSet& out) {
  out.ranges.clear();
  out.error = RangeError::none;
  const auto failure = [&](RangeError e) {
    out.ranges.clear();
    out.error = e;
  };
  if (text.empty()) return;
  constexpr std::string_view kPrefix = "bytes=";
  if (text.substr(0, kPrefix.size()) != kPrefix) return failure(RangeError::invalid);
  std::string_view rest = text.substr(kPrefix.size());

  bool no_overlap = false;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = trim(rest.substr(0, comma));
    // Empty elements are skipped, so "bytes=0-1,,5-6" gives two ranges.
    if (!element.empty()) {
      const std::size_t dash = element.find('-');
      if (dash == std::string_view::npos) return failure(RangeError::invalid);
      const std::string_view first = trim(element.substr(0, dash));
      const std::string_view second = trim(element.substr(dash + 1));
      if (first.empty()) {
        // Suffix form "-N": the last N bytes.
        if (second.empty() || second.front() == '-') return failure(RangeError::invalid);
        auto n = parse_int(second);
        if (!n || *n < 0) return failure(RangeError::invalid);
        // A suffix longer than the content means all of it. At size 1000, "-200" gives start 800
        // and length 200, while "-5000" gives start 0 and length 1000.
        const std::int64_t count = *n > size ? size : *n;
        if (count == 0) no_overlap = true;
        else out.ranges.push_back(ByteRange{size - count, count});
      } else {
        auto f = parse_int(first);
        if (!f || *f < 0) return failure(RangeError::invalid);
        // Tested before the second number is parsed, so an element starting past the end counts as
        // no overlap whatever follows its dash.
        if (*f >= size) {
          no_overlap = true;
        } else if (second.empty()) {
          out.ranges.push_back(ByteRange{*f, size - *f});
        } else {
          auto l = parse_int(second);
          if (!l || *l < *f) return failure(RangeError::invalid);
          // Positions are inclusive, hence size - 1. At size 1000, "900-2000" ends at 999 and has
          // length 100. Clipping first also keeps the length sum below from overflowing.
          const std::int64_t last = *l > size - 1 ? size - 1 : *l;
          out.ranges.push_back(ByteRange{*f, last - *f + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Elements outside the content are an error only when no other element fits: at size 1000,
  // "bytes=0-0,5000-" keeps its first range.
  if (out.ranges.empty() && no_overlap) failure(RangeError::no_overlap);
}

RangeSet parse_ranges(std::string_view text, std::int64_t size) {
  RangeSet out;
  parse_ranges(text, size, out);
  return out;
}

bool ranges_exceed(const std::vector<ByteRange>& ranges, std::int64_t size) {
  std::int64_t total = 0;  // stays <= size, so size - total cannot overflow
  for (const ByteRange& r : ranges) {
    // Compares with what is left of size: at size 100, lengths 60 and 50 exceed because 50 > 40. A
    // total equal to size does not.
    if (r.length > size - total) return true;
    total += r.length;
  }
  return false;
}

// Fits the array in the worst case: 8 fixed characters and three numbers of at most 20 characters
// make 68. The returned view points into text and has no terminating NUL, so the array must
// outlive it.
std::string_view format_content_range(const ByteRange& range, std::int64_t size, char (&text)[72]) {
  char* p = text;
  const auto put = [&](std::string_view t) { p = std::copy(t.begin(), t.end(), p); };
  const auto number = [&](std::int64_t v) { p = std::to_chars(p, text + sizeof text, v).ptr; };
  put("bytes ");
  number(range.start);
  put("-");
  // The last position is inclusive: start 200 with length 100 prints 200-299.
  number(range.start + range.length - 1);
  put("/");
  number(size);
  return {text, static_cast<std::size_t>(p - text)};
}

std::string content_range_text(const ByteRange& range, std::int64_t size) {
  char text[72];
  return std::string(format_content_range(range, size, text));
}

std::string unsatisfied_range_text(std::int64_t size) { return "bytes */" + std::to_string(size); }

}  // namespace fileserver
