#include "fileserver/content_delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fileserver {
namespace {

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

TEST(LastModified, OnlyExactlyTheEpochCountsAsUnset) {
  struct Case {
    http::Instant mtime;
    std::string header;  // empty: no Last-Modified
    std::optional<std::int64_t> compared;
  };
  const std::vector<Case> cases = {
      {{0, 0}, "", std::nullopt},
      {{0, 1}, "Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {{784111777, 999999999}, "Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {{-1, 500}, "Wed, 31 Dec 1969 23:59:59 GMT", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtime.seconds);
    http::HeaderMap h;
    set_last_modified(h, c.mtime);
    EXPECT_EQ(h.has("Last-Modified"), !c.header.empty());
    EXPECT_EQ(h.get("Last-Modified"), c.header);
    EXPECT_EQ(comparable_mtime(c.mtime), c.compared);
  }
}

}  // namespace
}  // namespace fileserver
