// Path cleaning and canonical request paths.
#include <gtest/gtest.h>

#include "http/path.h"

namespace {

TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/../x", "/x"},
      {"/x/..", "/"},
      {"//x", "/x"},
      {"/a/b/../../..", "/"},
      {"a/../..", ".."},
      {"a/./b/", "a/b"},
      {"/a..b/..c", "/a..b/..c"},
      {"/.../x", "/.../x"},
      {"/a/.", "/a"},
      {"../../a", "../../a"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::clean_path(c.in), c.out) << "in: " << c.in;
}

TEST(PathTest, CanonicalPathKeepsATrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},          {"a/b", "/a/b"},      {"/a//b/", "/a/b/"}, {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},  {"/../x", "/x"},      {"/x/..", "/"},      {"//x", "/x"},
      {"/a/b/", "/a/b/"}, {"/a/b/./", "/a/b/"}, {"/..", "/"},        {"/./", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(http::canonical_path(c.in), c.out) << "in: " << c.in;
}

}  // namespace
