// Byte ranges: parsing the Range header against a file's size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fileserver {

// A run of bytes of the file: start >= 0, length >= 1, start + length <= size.
struct ByteRange {
  std::int64_t start;
  std::int64_t length;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Why a range text was refused.
enum class RangeError {
  none,
  invalid,     // malformed: "invalid range"
  no_overlap,  // well formed but no range touches the content
};

// The ranges of one Range header, in the order given, or the reason it failed.
struct RangeSet {
  std::vector<ByteRange> ranges;  // empty on failure
  RangeError error = RangeError::none;

  bool ok() const { return error == RangeError::none; }
  // The message of the 416 reply; empty when ok.
  std::string_view message() const;
};

// Parses a Range value ("bytes=0-99,-20") against the size. An empty text, or
// one with no ranges at all ("bytes=" or "bytes=,"), gives an empty list.
RangeSet parse_ranges(std::string_view text, std::int64_t size);
// The same into out, whose list keeps its room from one use to the next.
void parse_ranges(std::string_view text, std::int64_t size, RangeSet& out);

// Whether the ranges together are longer than the size (then the whole file
// is sent instead); computed without overflow.
bool ranges_exceed(const std::vector<ByteRange>& ranges, std::int64_t size);

// The Content-Range value of a range: "bytes 0-99/1000".
std::string content_range_text(const ByteRange& range, std::int64_t size);
// The same written into text (the longest value fits); returns it.
std::string_view format_content_range(const ByteRange& range, std::int64_t size, char (&text)[72]);

// The Content-Range value when no range fits: "bytes */1000".
std::string unsatisfied_range_text(std::int64_t size);

}  // namespace fileserver
