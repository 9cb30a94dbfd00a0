/*
 * Checks two text helpers against exact bytes: lower-casing an extension that may hold UTF-8 or
 * malformed bytes, and measuring the white space at an offset. Each test walks a local table with
 * non-fatal checks, so one failing row does not hide the rows after it.
 */
#include "mimetypes/extension_case.h"

#include <gtest/gtest.h>

#include <string>

namespace mimetypes {
namespace {

struct LowerCase {
  const char* name;
  std::string text;
  std::string want;
};

TEST(LowerExtension, MapsAsciiAndUnicodeLettersAndKeepsOtherBytes) {
  // Malformed input passes through while the letters around it still change: \xED\xA0\x80 would
  // encode a surrogate, so its three bytes stay, yet the Z after it becomes z.
  const LowerCase cases[] = {
      {"ascii", ".HTML", ".html"},
      {"ascii digits and signs", ".Tar-GZ_2~", ".tar-gz_2~"},
      {"empty", "", ""},
      {"latin letters", ".\xC3\x89T\xC3\x89", ".\xC3\xA9t\xC3\xA9"},                // .ÉTÉ -> .été
      {"greek letters", ".\xCE\x91\xCE\x92\xCE\x93", ".\xCE\xB1\xCE\xB2\xCE\xB3"},  // .ΑΒΓ -> .αβγ
      {"four-byte letter", ".\xF0\x90\x90\x80", ".\xF0\x90\x90\xA8"},               // Deseret
      {"lower case stays", ".\xC3\xA9", ".\xC3\xA9"},
      {"invalid byte kept", "\xFF.A", "\xFF.a"},
      {"truncated sequence kept", ".A\xC3", ".a\xC3"},
      {"surrogate encoding kept", ".\xED\xA0\x80Z", ".\xED\xA0\x80z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lower_extension(c.text), c.want) << c.name;
  }
}

TEST(WhiteSpaceLength, KnowsAsciiAndUnicodeWhiteSpace) {
  // Some rows sit on both sides of a range end: \xE2\x80\x8A measures 3, but its neighbour
  // \xE2\x80\x8B measures 0.
  const struct {
    std::string text;
    std::size_t want;
  } cases[] = {
      {" ", 1},
      {"\t", 1},
      {"\n", 1},
      {"\v", 1},
      {"\f", 1},
      {"\r", 1},
      {"\xC2\x85", 2},      // next line
      {"\xC2\xA0", 2},      // no-break space
      {"\xE2\x80\x80", 3},  // en quad
      {"\xE2\x80\x8A", 3},  // hair space
      {"\xE2\x80\xA8", 3},  // line separator
      {"\xE3\x80\x80", 3},  // ideographic space
      {"a", 0},
      {"\x1C", 0},
      {"\xC2\xA1", 0},
      {"\xE2\x80\x8B", 0},  // zero-width space is not white space
      {"\xC2", 0},          // truncated
  };
  for (const auto& c : cases) {
    EXPECT_EQ(white_space_length(c.text, 0), c.want) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace mimetypes
