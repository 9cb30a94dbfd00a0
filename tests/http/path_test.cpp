// Path cleaning and canonical request paths.
#include <gtest/gtest.h>

#include <string>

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

TEST(PathTest, CanonicalPathIsToldWithoutMakingIt) {
  struct Case {
    const char* in;
    bool canonical;
  } cases[] = {
      {"/", true},      {"/a", true},      {"/a/b/", true},    {"/a..b/.c", true}, {"/.../x", true},
      {"", false},      {"a", false},      {"//", false},      {"/a//b", false},   {"/a/./b", false},
      {"/a/..", false}, {"/..", false},    {"/.", false},      {"/a/.", false},    {"/a//", false},
      {"/./", false},   {"/a/../", false}, {"/a/b/./", false},
  };
  for (const Case& c : cases) EXPECT_EQ(http::is_canonical_path(c.in), c.canonical) << "in: " << c.in;
  // Every path of up to 7 bytes over "/", "." and "a" agrees with the form made.
  std::string path;
  const auto walk = [&](auto&& self) -> void {
    EXPECT_EQ(http::is_canonical_path(path), http::canonical_path(path) == path) << "in: " << path;
    if (path.size() == 7) return;
    for (char c : {'/', '.', 'a'}) {
      path.push_back(c);
      self(self);
      path.pop_back();
    }
  };
  walk(walk);
}

}  // namespace
