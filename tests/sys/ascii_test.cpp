/*
 * Checks the character helpers byte by byte against the C library, then hex conversion, caseless
 * comparison and lower-casing against tables and literals. The inputs cluster at the edges of the
 * letter and digit ranges and above 0x7F, where a wrong bound would show.
 */
#include "sys/ascii.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

namespace {

// The classes agree with the C library's in the "C" locale (which every
// process starts in) for all 256 byte values: nothing above 0x7F counts.
TEST(Ascii, ClassesAndCaseAgreeWithTheCLocaleForEveryByte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // Where char is signed, b from 128 up turns negative here; the C functions take b itself, as
    // they need an unsigned char's value.
    const char c = static_cast<char>(b);
    EXPECT_EQ(sys::is_digit(c), std::isdigit(b) != 0);
    EXPECT_EQ(sys::is_alpha(c), std::isalpha(b) != 0);
    EXPECT_EQ(sys::is_alnum(c), std::isalnum(b) != 0);
    EXPECT_EQ(sys::is_upper(c), std::isupper(b) != 0);
    EXPECT_EQ(sys::is_hex_digit(c), std::isxdigit(b) != 0);
    EXPECT_EQ(sys::to_lower(c), static_cast<char>(std::tolower(b)));
    EXPECT_EQ(sys::to_upper(c), static_cast<char>(std::toupper(b)));
  }
}

TEST(Ascii, HexValuesAndDigits) {
  // 0xB0 is '0' (0x30) with the top bit set, so a lookup that masked to seven bits would return 0
  // instead of -1.
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},
      {'9', 9},
      {'a', 10},
      {'f', 15},
      {'A', 10},
      {'F', 15},
      // The neighbours of each range.
      {'/', -1},
      {':', -1},
      {'`', -1},
      {'g', -1},
      {'@', -1},
      {'G', -1},
      {'\0', -1},
      {'\xB0', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(sys::hex_value(c.c), c.value);
  }
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(sys::hex_value(sys::kUpperHexDigits[v]), v);
    EXPECT_EQ(sys::hex_value(sys::kLowerHexDigits[v]), v);
    EXPECT_FALSE(sys::is_lower(sys::kUpperHexDigits[v]));
    EXPECT_FALSE(sys::is_upper(sys::kLowerHexDigits[v]));
  }
}

TEST(Ascii, EqualsIgnoringCase) {
  // The length 3 keeps the NUL inside the last string; a comparison stopping at NUL would call it
  // equal to "a".
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"chunked", "Chunked", true},
      {"KEEP-ALIVE", "keep-alive", true},
      {"close", "clos", false},
      {"@[", "`{", false},              // 0x20 apart, but no letters
      {"\xC3\x89", "\xC3\xA9", false},  // only ASCII letters fold
      {std::string("a\0b", 3), "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(sys::equals_ignoring_case(c.a, c.b), c.equal);
    EXPECT_EQ(sys::equals_ignoring_case(c.b, c.a), c.equal);
  }
  static_assert(sys::equals_ignoring_case("Transfer-Encoding", "transfer-encoding"));
}

TEST(Ascii, LowerCasesTextAndWritesOnlyItsBytes) {
  EXPECT_EQ(sys::to_lower(".JPG@[`{\xC3\x89"), ".jpg@[`{\xC3\x89");
  EXPECT_EQ(sys::to_lower(""), "");
  // The input has 8 characters, so buffer[8] is the first byte past the output and must keep its
  // fill.
  char buffer[12];
  std::fill(std::begin(buffer), std::end(buffer), '#');
  EXPECT_EQ(sys::to_lower_into(".JPG@[`{", buffer), ".jpg@[`{");
  EXPECT_EQ(buffer[8], '#');
  static_assert(sys::to_lower("Content-TYPE") == "content-type");
}

}  // namespace
