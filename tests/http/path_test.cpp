// Path cleaning, canonical request paths and the escapes of redirect targets.
#include <gtest/gtest.h>

#include "http/path.h"

namespace {

TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//", "/"},          {"/a//b/", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/b/..", "/a"},    {"/../x", "/x"},      {"/x/..", "/"},
      {"//x", "/x"},      {"/a/b/../../..", "/"}, {"a/../..", ".."},  {"a/./b/", "a/b"},
      {"/a..b/..c", "/a..b/..c"}, {"/.../x", "/.../x"}, {"/a/.", "/a"}, {"../../a", "../../a"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::clean_path(c.in), c.out) << "in: " << c.in;
}

TEST(PathTest, CanonicalPathKeepsATrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},         {"a/b", "/a/b"},   {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"}, {"/a/b/..", "/a"},
      {"/../x", "/x"},   {"/x/..", "/"},    {"//x", "/x"},       {"/a/b/", "/a/b/"}, {"/a/b/./", "/a/b/"},
      {"/..", "/"},      {"/./", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::canonical_path(c.in), c.out) << "in: " << c.in;
}

TEST(PathTest, EscapePathForRedirects) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"/caf\xC3\xA9/", "/caf%C3%A9/"},
      {"/a b", "/a%20b"},
      {"/q?#%\"<>[]", "/q%3F%23%25%22%3C%3E%5B%5D"},
      {"/-._~$&+,/:;=@", "/-._~$&+,/:;=@"},
      {std::string("/\x01\x7f", 3), "/%01%7F"},
      {"/*!'()", "/%2A%21%27%28%29"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::escape_path(c.in), c.out) << "in: " << c.in;
}

TEST(PathTest, EscapeHtmlReplacesOnlyFiveCharacters) {
  EXPECT_EQ(http::escape_html("a&b<c>d\"e'f\xC3\xA9"), "a&amp;b&lt;c&gt;d&#34;e&#39;f\xC3\xA9");
  EXPECT_EQ(http::escape_html("&amp;"), "&amp;amp;");
}

}  // namespace
