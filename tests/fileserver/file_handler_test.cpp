/*
 * Checks the helpers for redirects and errors through tables of input and expected output. The two
 * error functions are tested apart but meet at the errno value: refine_open_error may replace the
 * error of a failed open, and answer_for_errno picks the status and message for an error. The
 * replacement matters to a client, since ENOTDIR maps to 500 while ENOENT maps to 404.
 */
#include "fileserver/file_handler.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fileserver/error_mapping.h"
#include "support/file_tree.h"
#include "sys/descriptor.h"

namespace fileserver {
namespace {

TEST(PathBase, LastElementOfTheRequestPath) {
  // Trailing slashes are dropped before the last element is taken, so "/a//" gives "a"; a path of
  // slashes alone gives one "/" rather than an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/docs/img", "img"}, {"/docs/a.txt/", "a.txt"}, {"/a//", "a"}, {"/", "/"}, {"//", "/"},
      {"/x", "x"},          {"/a b/c d", "c d"},
  };
  for (const auto& [path, base] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path_base(path), base);
  }
}

TEST(RedirectLocation, AppendsOnlyANonEmptyQuery) {
  EXPECT_EQ(redirect_location("img/", ""), "img/");
  EXPECT_EQ(redirect_location("./", "lang=en"), "./?lang=en");
  EXPECT_EQ(redirect_location("../a.txt", "a=1&b=%20"), "../a.txt?a=1&b=%20");
}

TEST(ErrorMapping, StatusAndMessageByErrorNumber) {
  const std::vector<std::pair<int, ErrorAnswer>> cases = {
      {ENOENT, {404, "404 page not found"}},
      {EACCES, {403, "403 Forbidden"}},
      {EPERM, {403, "403 Forbidden"}},
      {ELOOP, {500, "500 Internal Server Error"}},
      {ENAMETOOLONG, {500, "500 Internal Server Error"}},
      {EINVAL, {500, "500 Internal Server Error"}},
      {ENOTDIR, {500, "500 Internal Server Error"}},
      {EMFILE, {500, "500 Internal Server Error"}},
  };
  for (const auto& [err, answer] : cases) {
    SCOPED_TRACE(err);
    EXPECT_EQ(answer_for_errno(err), answer);
  }
}

TEST(ErrorMapping, PathWalkTurnsANonDirectoryPrefixIntoAMissingEntry) {
  testing_support::FileTree tree;
  tree.write("a.txt", "x");
  tree.mkdir("d");
  tree.symlink("loop", "loop");
  // O_PATH gives a descriptor that can start relative lookups but cannot be used to read the
  // directory.
  sys::Descriptor root(::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  struct Case {
    // A std::string, since two cases hold a NUL byte and need their length given.
    std::string path;
    // Passed in as data, not produced by a real open, so EMFILE can be tried without using up the
    // descriptors.
    int open_error;
    int mapped;
  };
  const std::vector<Case> cases = {
      {"a.txt/x", ENOTDIR, ENOENT},
      {"d/a.txt/../x", ENOTDIR, ENOTDIR},  // d/a.txt does not exist: the walk stops there
      {"a.txt", EMFILE, ENOENT},           // a file while no descriptor is free
      {"d", EMFILE, EMFILE},               // a directory keeps the open's error
      {"d", EACCES, EACCES},
      {"a.txt", EACCES, EACCES},  // a refusal is never walked
      {"a.txt/x", ENOENT, ENOENT},
      {"missing/x", ENOENT, ENOENT},
      {"loop", ELOOP, ELOOP},
      {"d//a.txt", ENOENT, ENOENT},
      {std::string("x\0y", 3), EINVAL, EINVAL},
      {std::string("a.txt/\0", 7), EINVAL, ENOENT},  // the file comes before the bad element
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(refine_open_error(root.get(), c.path, c.open_error), c.mapped);
  }
}

}  // namespace
}  // namespace fileserver
