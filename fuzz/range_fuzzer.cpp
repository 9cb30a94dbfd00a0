// Range headers: every range handed out lies inside the file, and the two
// failures are told apart correctly.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fileserver/range.h"
#include "fuzz_check.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A whole decimal number with an optional sign; none past 64 bits.
std::optional<__int128> parse_number(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > (__int128{1} << 64)) return std::nullopt;
  }
  v = negative ? -v : v;
  if (v > INT64_MAX || v < INT64_MIN) return std::nullopt;
  return v;
}

// Whether some element of a "bytes=" list reaches no byte of the file: a
// first position at or past the end, or a suffix of length 0.
bool some_element_past_end(std::string_view list, std::int64_t size) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = trim(list.substr(0, comma));
    const std::size_t dash = element.find('-');
    if (!element.empty() && dash != std::string_view::npos) {
      const std::string_view first = trim(element.substr(0, dash));
      if (first.empty()) {
        if (auto n = parse_number(trim(element.substr(dash + 1))); n && (*n == 0 || size == 0)) return true;
      } else if (auto f = parse_number(first); f && *f >= size) {
        return true;
      }
    }
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::size_t count_elements(std::string_view list) {
  std::size_t n = 1;
  for (char c : list) n += c == ',';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the file size: small sizes directly (where ranges
  // collide with the end most often), else eight more bytes of it.
  std::int64_t file_size = data[0] & 0x7F;
  std::size_t used = 1;
  if ((data[0] & 0x80) != 0) {
    if (size < 9) return 0;
    std::uint64_t raw;
    std::memcpy(&raw, data + 1, 8);
    file_size = static_cast<std::int64_t>(raw >> 1);
    used = 9;
  }
  const std::string_view text = fuzz::as_text(data + used, size - used);

  const fileserver::RangeSet set = fileserver::parse_ranges(text, file_size);
  switch (set.error) {
    case fileserver::RangeError::none: {
      FUZZ_CHECK(set.message().empty());
      if (text.empty()) FUZZ_CHECK(set.ranges.empty());
      else FUZZ_CHECK(text.starts_with("bytes="));
      if (!text.empty()) FUZZ_CHECK(set.ranges.size() <= count_elements(text.substr(6)));
      __int128 total = 0;
      for (const fileserver::ByteRange& r : set.ranges) {
        FUZZ_CHECK(r.start >= 0 && r.length >= 1 && r.start < file_size);
        FUZZ_CHECK(r.length <= file_size - r.start);
        total += r.length;
        // The Content-Range text names the same bytes.
        const std::string cr = fileserver::content_range_text(r, file_size);
        FUZZ_CHECK(cr == "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                             "/" + std::to_string(file_size));
      }
      // No range at all only for a list of empty elements ("bytes=" or "bytes= , ,").
      if (!text.empty() && set.ranges.empty()) {
        for (char c : text.substr(6)) FUZZ_CHECK(c == ',' || is_space(c));
      }
      FUZZ_CHECK(fileserver::ranges_exceed(set.ranges, file_size) == (total > file_size));
      // An empty trailing element changes nothing.
      if (!text.empty()) {
        const fileserver::RangeSet again = fileserver::parse_ranges(std::string(text) + ", ", file_size);
        FUZZ_CHECK(again.ok() && again.ranges == set.ranges);
      }
      break;
    }
    case fileserver::RangeError::no_overlap:
      FUZZ_CHECK(set.ranges.empty());
      FUZZ_CHECK(set.message() == "invalid range: failed to overlap");
      FUZZ_CHECK(text.starts_with("bytes="));
      FUZZ_CHECK(some_element_past_end(text.substr(6), file_size));
      break;
    case fileserver::RangeError::invalid:
      FUZZ_CHECK(set.ranges.empty());
      FUZZ_CHECK(set.message() == "invalid range");
      break;
  }
  return 0;
}
