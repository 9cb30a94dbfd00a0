/*
 * Tests the way from a directory descriptor to the HTML lines of its listing: read_directory
 * collects names and types, sort_entries orders them, and append_listing_line writes the link for
 * one entry. The escaping is also tested by itself, because a line holds the name twice,
 * percent-encoded as the href and HTML-escaped as the text. Tests that read several entries sort
 * them before comparing, since a directory gives its entries in no fixed order.
 */
#include "fileserver/listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fileserver/link_escape.h"
#include "http/escape.h"
#include "support/file_tree.h"
#include "sys/descriptor.h"

namespace fileserver {
namespace {

struct EscapeCase {
  std::string display;  // the entry name, "/" appended for a directory
  std::string target;
  std::string text;
};

TEST(LinkEscape, TargetAndTextOfDisplayNames) {
  const std::vector<EscapeCase> cases = {
      {"docs/", "docs/", "docs/"},
      {"a b.txt", "a%20b.txt", "a b.txt"},
      {"x&y", "x&y", "x&amp;y"},
      {"q?.html", "q%3F.html", "q?.html"},
      {"100%", "100%25", "100%"},
      {"a:b", "./a:b", "a:b"},
      {"c:d/", "./c:d/", "c:d/"},
      {"less<more", "less%3Cmore", "less&lt;more"},
      {"*", "*", "*"},
      {"*/", "%2A/", "*/"},
      {"a*", "a%2A", "a*"},
      {"**", "%2A%2A", "**"},
      {"line\nfeed", "line%0Afeed", "line\nfeed"},
      {"bad\xff\xfe.bin", "bad%FF%FE.bin", "bad\xff\xfe.bin"},
      {"caf\xc3\xa9", "caf%C3%A9", "caf\xc3\xa9"},
      {"q?", "q%3F", "q?"},
      {"h#", "h%23", "h#"},
      {"it's \"x\" > y", "it%27s%20%22x%22%20%3E%20y", "it&#39;s &#34;x&#34; &gt; y"},
      {"keep-._~$+,;=@", "keep-._~$+,;=@", "keep-._~$+,;=@"},
      {"&amp;", "&amp;", "&amp;amp;"},
      {"\x7f\x01", "%7F%01", "\x7f\x01"},
      {"", "", ""},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(link_target(c.display), c.target);
    EXPECT_EQ(http::escape_html(c.display), c.text);
  }
}

TEST(LinkEscape, ColonRuleLooksOnlyBeforeTheFirstSlash) {
  // In "a/b:c" the slash comes first, so the colon cannot end a scheme and no "./" is added.
  EXPECT_EQ(link_target("a/b:c"), "a/b:c");
  EXPECT_EQ(link_target(":/"), "./:/");
}

TEST(LinkEscape, AppendsAfterWhatIsAlreadyThere) {
  std::string out = "<x>";
  append_link_target(out, "a b");
  // The colon rule judges the appended name alone, whatever out already holds.
  append_link_target(out, "c:d");
  EXPECT_EQ(out, "<x>a%20b./c:d");
}

TEST(Listing, LineOfEachEntry) {
  struct Case {
    DirectoryEntry entry;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"docs", true}, "<a href=\"docs/\">docs/</a>\n"},
      {{"c:d", true}, "<a href=\"./c:d/\">c:d/</a>\n"},
      {{"*", false}, "<a href=\"*\">*</a>\n"},
      {{"*", true}, "<a href=\"%2A/\">*/</a>\n"},
      {{"x&y<", false}, "<a href=\"x&y%3C\">x&amp;y&lt;</a>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.name);
    std::string out;
    append_listing_line(out, c.entry);
    EXPECT_EQ(out, c.line);
  }
}

TEST(Listing, SortsByBareNameBytes) {
  // The directory "a" is compared without its slash. With it, "a/" would come after "a.b", since
  // '.' is 0x2E and '/' is 0x2F.
  std::vector<DirectoryEntry> entries = {
      {"caf\xc3\xa9", false}, {"a.b", false}, {"ab", false}, {"a", true}, {"B", false}, {"z", false},
  };
  sort_entries(entries);
  const std::vector<DirectoryEntry> expected = {
      {"B", false}, {"a", true}, {"a.b", false}, {"ab", false}, {"caf\xc3\xa9", false}, {"z", false},
  };
  EXPECT_EQ(entries, expected);
}

TEST(Listing, SortsLikeByteComparisonForNamesSharingLongPrefixes) {
  // Names around the lengths the sort looks at first (8 and 16 bytes),
  // sharing prefixes, with bytes above 0x7f; checked against a plain sort.
  std::vector<DirectoryEntry> entries;
  // A fixed seed and unsigned arithmetic that wraps at 32 bits make the same 2000 names on each
  // run, so a failure can be repeated.
  std::uint32_t x = 7;
  const std::string prefixes[] = {"", "entry-00", "entry-0000000000", "\xff\xfe", "same-prefix-of-16-bytes"};
  for (int i = 0; i < 2000; ++i) {
    x = x * 1103515245u + 12345u;
    std::string name = prefixes[(x >> 8) % 5];
    const std::size_t extra = (x >> 12) % 20;
    for (std::size_t k = 0; k < extra; ++k) {
      x = x * 1103515245u + 12345u;
      const char pool[] = {'a', 'b', '0', '9', '.', '\x80', '\xff', '-'};
      name.push_back(pool[(x >> 16) % 8]);
    }
    if (name.empty()) name = "n";
    entries.push_back({name, (x & 1) != 0});
  }
  std::vector<DirectoryEntry> expected = entries;
  // std::string compares its chars as unsigned bytes, so '\xff' sorts after 'b' even where char is
  // signed.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  sort_entries(entries);
  ASSERT_EQ(entries.size(), expected.size());
  // Only names are compared: a name can come up twice with different directory flags, and the
  // order among equals is left open.
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].name, expected[i].name) << i;
}

class ReadDirectory : public ::testing::Test {
 protected:
  sys::Descriptor open_dir(const std::string& path) {
    return sys::Descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  testing_support::FileTree tree;
};

TEST_F(ReadDirectory, GivesEveryEntryWithItsOwnType) {
  tree.mkdir("d");
  tree.write("d/file.txt", "x");
  tree.mkdir("d/sub");
  // The target is resolved from the link's own directory, so "sub" means d/sub. The entry is still
  // expected as a non-directory, because the link's own type counts.
  tree.symlink("sub", "d/link-to-dir");
  tree.symlink("nowhere", "d/dangling");
  tree.mkfifo("d/fifo");
  sys::Descriptor fd = open_dir(tree.path("d"));
  ASSERT_TRUE(fd);
  DirectoryRead read = read_directory(fd.get(), "d");
  EXPECT_EQ(read.error, "");
  sort_entries(read.entries);
  const std::vector<DirectoryEntry> expected = {
      {"dangling", false}, {"fifo", false}, {"file.txt", false}, {"link-to-dir", false}, {"sub", true},
  };
  EXPECT_EQ(read.entries, expected);
}

TEST_F(ReadDirectory, ManyEntriesSpanSeveralReads) {
  // Long names fill the read buffer several times over.
  tree.mkdir("big");
  std::vector<DirectoryEntry> expected;
  for (int i = 0; i < 600; ++i) {
    // Starting at 1000 keeps four digits, so creation order is also byte order and expected needs
    // no sort. At 104 bytes each, the 600 names take 62,400 bytes.
    std::string name = std::to_string(1000 + i) + std::string(100, 'n');
    tree.write("big/" + name, "");
    expected.push_back({name, false});
  }
  sys::Descriptor fd = open_dir(tree.path("big"));
  ASSERT_TRUE(fd);
  DirectoryRead read = read_directory(fd.get(), "big");
  EXPECT_EQ(read.error, "");
  sort_entries(read.entries);
  EXPECT_EQ(read.entries, expected);
}

TEST_F(ReadDirectory, EmptyDirectoryHasNoEntries) {
  tree.mkdir("empty");
  sys::Descriptor fd = open_dir(tree.path("empty"));
  ASSERT_TRUE(fd);
  const DirectoryRead read = read_directory(fd.get(), "empty");
  EXPECT_EQ(read.error, "");
  EXPECT_TRUE(read.entries.empty());
}

TEST_F(ReadDirectory, FailedReadNamesThePathAndTheSystemError) {
  tree.write("plain", "not a directory");
  // Opened without O_DIRECTORY so that the open succeeds and the failure comes from the read. The
  // message then carries the path passed as an argument, not the one opened here.
  sys::Descriptor fd(::open(tree.path("plain").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const DirectoryRead read = read_directory(fd.get(), "some/plain");
  EXPECT_EQ(read.error, "readdirent some/plain: not a directory");
  EXPECT_TRUE(read.entries.empty());
}

}  // namespace
}  // namespace fileserver
