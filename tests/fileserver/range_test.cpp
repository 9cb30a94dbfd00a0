/*
 * Pins down how a request's range text and a file size turn into byte ranges, and how those ranges
 * are judged and printed. The first table feeds parse_ranges text and size and compares the error
 * and each start and length. Further tests check the failure messages, whether a set of ranges
 * adds up to more than the file, and the text sent back for a range. Sizes close to the 64-bit
 * limit run through the tables, so arithmetic that overflows shows up as a wrong result.
 */
#include "fileserver/range.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace fileserver {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// 2^62 fits in an int64, but two of them add up to 2^63, one past the largest value.
constexpr std::int64_t kHuge = std::int64_t{1} << 62;

// One row of input and expected result. Ranges are written as start and length, while the text
// names the last byte, so "0-99" becomes {0, 100}. A row that expects an error expects no ranges
// with it.
struct RangeCase {
  const char* text;
  std::int64_t size;
  RangeError error;
  std::vector<ByteRange> ranges;
};

constexpr RangeError ok = RangeError::none;
constexpr RangeError invalid = RangeError::invalid;
constexpr RangeError no_overlap = RangeError::no_overlap;

TEST(ParseRanges, Table) {
  // With 1000 bytes, "-100" means the last 100, so it starts at 1000 - 100 = 900, and "990-2000"
  // is cut at the end of the file to 1000 - 990 = 10 bytes.
  const RangeCase cases[] = {
      // Nothing asked for: the whole file.
      {"", 1000, ok, {}},
      {"bytes=", 1000, ok, {}},
      {"bytes= , , ", 1000, ok, {}},
      {"bytes=,", 1000, ok, {}},
      // Single ranges.
      {"bytes=0-99", 1000, ok, {{0, 100}}},
      {"bytes=-100", 1000, ok, {{900, 100}}},
      {"bytes=900-", 1000, ok, {{900, 100}}},
      {"bytes=990-2000", 1000, ok, {{990, 10}}},
      {"bytes=-5000", 1000, ok, {{0, 1000}}},
      {"bytes=999-", 1000, ok, {{999, 1}}},
      {"bytes=999-999", 1000, ok, {{999, 1}}},
      {"bytes=0-0", 1000, ok, {{0, 1}}},
      {"bytes=+5-9", 1000, ok, {{5, 5}}},
      {"bytes=5-+9", 1000, ok, {{5, 5}}},
      {"bytes=-+5", 1000, ok, {{995, 5}}},
      {"bytes=0005-0009", 1000, ok, {{5, 5}}},
      // White space around elements and numbers.
      {"bytes= 0-9 ", 1000, ok, {{0, 10}}},
      {"bytes=0 - 9", 1000, ok, {{0, 10}}},
      {"bytes=\t0-9\r\n", 1000, ok, {{0, 10}}},
      {"bytes= - 5", 1000, ok, {{995, 5}}},
      // Several ranges, kept in order, overlaps included.
      {"bytes=0-99,200-299", 1000, ok, {{0, 100}, {200, 100}}},
      {"bytes=200-299, 0-99", 1000, ok, {{200, 100}, {0, 100}}},
      {"bytes=0-0,0-0", 1000, ok, {{0, 1}, {0, 1}}},
      {"bytes=0-599,500-999", 1000, ok, {{0, 600}, {500, 500}}},
      {"bytes=,5-6,,", 1000, ok, {{5, 2}}},
      // Elements past the end are dropped when another one fits.
      {"bytes=1000-,0-9", 1000, ok, {{0, 10}}},
      {"bytes=0-9,-0", 1000, ok, {{0, 10}}},
      {"bytes=0-999,1000-", 1000, ok, {{0, 1000}}},
      // Nothing overlaps.
      {"bytes=1000-", 1000, no_overlap, {}},
      {"bytes=1000-1001", 1000, no_overlap, {}},
      {"bytes=-0", 1000, no_overlap, {}},
      {"bytes=-0,1000-,5000-6000", 1000, no_overlap, {}},
      {"bytes=0-", 0, no_overlap, {}},
      {"bytes=-5", 0, no_overlap, {}},
      {"", 0, ok, {}},
      // Malformed.
      {"bytes=5-1", 1000, invalid, {}},
      {"bytes=abc", 1000, invalid, {}},
      {"bytes=1-2-3", 1000, invalid, {}},
      {"items=0-1", 1000, invalid, {}},
      {"Bytes=0-1", 1000, invalid, {}},
      {"bytes =0-1", 1000, invalid, {}},
      {" bytes=0-1", 1000, invalid, {}},
      {"bytes:0-1", 1000, invalid, {}},
      {"bytes", 1000, invalid, {}},
      {"bytes=0-9,x", 1000, invalid, {}},
      {"bytes=1000-,x", 1000, invalid, {}},
      {"bytes=5", 1000, invalid, {}},
      {"bytes=-", 1000, invalid, {}},
      {"bytes=--5", 1000, invalid, {}},
      {"bytes=-5-", 1000, invalid, {}},
      {"bytes=0--5", 1000, invalid, {}},
      {"bytes=+-5-9", 1000, invalid, {}},
      {"bytes=++5-9", 1000, invalid, {}},
      {"bytes=+-9", 1000, invalid, {}},
      {"bytes=0x10-20", 1000, invalid, {}},
      {"bytes=1e3-", 1000, invalid, {}},
      {"bytes=1 0-20", 1000, invalid, {}},
      {"bytes=0-9;0-9", 1000, invalid, {}},
      // A start past the end is skipped before the rest of its element is read.
      {"bytes=5-1", 0, no_overlap, {}},
      {"bytes=1000-1", 1000, no_overlap, {}},
      {"bytes=1000-x", 1000, no_overlap, {}},
      // 64-bit limits: the largest value parses, one more does not.
      {"bytes=9223372036854775807-", 1000, no_overlap, {}},
      {"bytes=9223372036854775808-", 1000, invalid, {}},
      {"bytes=0-9223372036854775807", 1000, ok, {{0, 1000}}},
      {"bytes=0-9223372036854775808", 1000, invalid, {}},
      {"bytes=0-99999999999999999999999", 1000, invalid, {}},
      {"bytes=-9223372036854775807", 1000, ok, {{0, 1000}}},
      {"bytes=-9223372036854775808", 1000, invalid, {}},
      {"bytes=0-", kHuge, ok, {{0, kHuge}}},
      {"bytes=-1", kMax, ok, {{kMax - 1, 1}}},
      {"bytes=0-", kMax, ok, {{0, kMax}}},
      {"bytes=9223372036854775806-9223372036854775807", kMax, ok, {{kMax - 1, 1}}},
  };
  for (const auto& c : cases) {
    // The size belongs in the trace because the same text can appear with different sizes:
    // "bytes=5-1" is invalid for 1000 bytes but no_overlap for 0.
    SCOPED_TRACE(std::string("\"") + c.text + "\" size " + std::to_string(c.size));
    const RangeSet got = parse_ranges(c.text, c.size);
    EXPECT_EQ(got.error, c.error);
    // An empty request is ok with no ranges, so ok() alone does not tell a caller that there is a
    // range to serve.
    EXPECT_EQ(got.ok(), c.error == RangeError::none);
    // This must be an ASSERT: the loop below indexes got.ranges by the expected count and would
    // read past its end if fewer came back. A mismatch also ends the test, leaving later rows
    // unchecked.
    ASSERT_EQ(got.ranges.size(), c.ranges.size());
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(got.ranges[i].start, c.ranges[i].start) << "range " << i;
      EXPECT_EQ(got.ranges[i].length, c.ranges[i].length) << "range " << i;
    }
  }
}

TEST(ParseRanges, FailureMessages) {
  EXPECT_EQ(parse_ranges("bytes=x", 10).message(), "invalid range");
  // Offset 10 is the first one past a 10-byte file, whose last byte is at 9.
  EXPECT_EQ(parse_ranges("bytes=10-", 10).message(), "invalid range: failed to overlap");
  EXPECT_EQ(parse_ranges("bytes=0-", 10).message(), "");
}

struct ExceedCase {
  std::vector<ByteRange> ranges;
  std::int64_t size;
  // True only when the lengths add up to more than the size; 500 + 500 against 1000 is still
  // false.
  bool exceed;
  const char* note;
};

TEST(RangesExceed, Table) {
  // Three times kMax, wrapped to 64 bits, is 2^63 - 3, which is positive and below kMax, so a sum
  // that wraps would wrongly pass as fitting.
  const ExceedCase cases[] = {
      {{}, 0, false, "no ranges"},
      {{{0, 1000}}, 1000, false, "whole file"},
      {{{0, 500}, {500, 500}}, 1000, false, "equal to the size"},
      {{{0, 600}, {500, 500}}, 1000, true, "one byte over"},
      {{{0, 1}, {0, 1}}, 1000, false, "two single bytes"},
      {{{0, kHuge}, {0, kHuge}}, kHuge, true, "bytes=0-,0- on a 2^62-byte file"},
      {{{0, kMax}, {0, kMax}, {0, kMax}}, kMax, true, "sum far past int64"},
      {{{0, kMax - 1}, {0, 1}}, kMax, false, "sum exactly int64 max"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(ranges_exceed(c.ranges, c.size), c.exceed);
  }
}

TEST(ContentRange, Text) {
  // The printed last byte is start + length - 1, here 0 + 100 - 1 = 99.
  EXPECT_EQ(content_range_text({0, 100}, 1000), "bytes 0-99/1000");
  EXPECT_EQ(content_range_text({999, 1}, 1000), "bytes 999-999/1000");
  EXPECT_EQ(content_range_text({0, kMax}, kMax), "bytes 0-9223372036854775806/9223372036854775807");
  EXPECT_EQ(unsatisfied_range_text(1000), "bytes */1000");
  EXPECT_EQ(unsatisfied_range_text(0), "bytes */0");
}

}  // namespace
}  // namespace fileserver
