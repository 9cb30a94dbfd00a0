/*
 * Checks two small rules with tables: what counts as a name's extension, and which modification
 * time is treated as unset.
 */
#include "fileserver/content_delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fileserver {
namespace {

// The dot belongs to the result, so "a." gives "." but "README" gives nothing.
TEST(NameExtension, FromTheLastDot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"archive.tar.gz", ".gz"},
      {".profile", ".profile"},
      {"README", ""},
      {"a.", "."},
      {"index.HTML", ".HTML"},
      {"", ""},
  };
  for (const auto& [name, ext] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name_extension(name), ext);
  }
}

// The time the conditional tests compare (Last-Modified is sent from the
// same rule: file_look_test.cpp).
TEST(ComparableMtime, OnlyExactlyTheEpochCountsAsUnset) {
  struct Case {
    http::Instant mtime;
    std::optional<std::int64_t> compared;
  };
  // Both fields must be zero to count as unset: {0, 1} compares as 0. The second field is dropped,
  // not rounded.
  const std::vector<Case> cases = {
      {{0, 0}, std::nullopt},
      {{0, 1}, 0},
      {{784111777, 999999999}, 784111777},
      {{-1, 500}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime.seconds);
    EXPECT_EQ(comparable_mtime(c.mtime), c.compared);
  }
}

}  // namespace
}  // namespace fileserver
