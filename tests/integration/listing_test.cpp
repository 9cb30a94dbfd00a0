// Directory listings over the in-memory stream: exact page bytes for
// awkward names, large listings, HEAD, and the reply when entries cannot be
// read.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fileserver/listing.h"
#include "integration/file_requests.h"
#include "support/file_tree.h"
#include "support/log_capture.h"
#include "support/memory_connection.h"
#include "sys/descriptor.h"

using fileserver_testing::header_count;
using testing_support::Reply;

namespace {

// Starts from an empty tree with the server already running. Each test builds a directory of its
// own below the root and lists that, so a page holds just the entries the test made.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override { server = std::make_unique<fileserver_testing::FileServer>(tree.root()); }
  testing_support::Reply request(std::string_view method, std::string_view target,
                                 std::string_view extra = {}, bool no_body = false) {
    return server->request(method, target, extra, no_body);
  }

  testing_support::FileTree tree;
  std::unique_ptr<fileserver_testing::FileServer> server;
};

TEST_F(Listing, AwkwardNamesExactBytes) {
  tree.mkdir("list");
  // Together these names cover what needs care in a link, in HTML text or in both, with a line
  // feed and a byte that is not valid UTF-8 among them.
  for (const char* name : {"a b.txt", "q?.html", "h#", "100%", "x&y", "less<more", "line\nfeed", "bad\xff",
                           "*", "a:b", "B", "a.b", "it's\"q\">"})
    tree.write(std::string("list/") + name, "");
  for (const char* name : {"a", "c:d", "docs"}) tree.mkdir(std::string("list/") + name);
  // The link leads to a directory, yet its line below has no slash: the entry's own kind counts,
  // not its target's.
  tree.symlink("docs", "list/sym");
  const Reply r = request("GET", "/list/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // Lines are ordered by the bytes of the bare names, before any slash is added: "a" comes ahead
  // of "a b.txt", although "a/" would sort behind it. The href is percent-escaped and the text
  // HTML-escaped, each on its own, so "less<more" appears as less%3Cmore and as less&lt;more.
  EXPECT_EQ(r.body,
            "<pre>\n"
            "<a href=\"*\">*</a>\n"
            "<a href=\"100%25\">100%</a>\n"
            "<a href=\"B\">B</a>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"a.b\">a.b</a>\n"
            "<a href=\"./a:b\">a:b</a>\n"
            "<a href=\"bad%FF\">bad\xff</a>\n"
            "<a href=\"./c:d/\">c:d/</a>\n"
            "<a href=\"docs/\">docs/</a>\n"
            "<a href=\"h%23\">h#</a>\n"
            "<a href=\"it%27s%22q%22%3E\">it&#39;s&#34;q&#34;&gt;</a>\n"
            "<a href=\"less%3Cmore\">less&lt;more</a>\n"
            "<a href=\"line%0Afeed\">line\nfeed</a>\n"
            "<a href=\"q%3F.html\">q?.html</a>\n"
            "<a href=\"sym\">sym</a>\n"
            "<a href=\"x&y\">x&amp;y</a>\n"
            "</pre>\n");
}

// The asterisk stays plain only when it is the whole link. The slash of a directory or any other
// character beside it turns it into %2A.
TEST_F(Listing, StarDirectoryIsEscapedButAStarFileIsNot) {
  tree.mkdir("stars");
  tree.mkdir("stars/*");
  tree.write("stars/a*", "");
  const Reply r = request("GET", "/stars/");
  EXPECT_EQ(r.body, "<pre>\n<a href=\"%2A/\">*/</a>\n<a href=\"a%2A\">a*</a>\n</pre>\n");
}

TEST_F(Listing, EmptyDirectory) {
  tree.mkdir("empty");
  const Reply r = request("GET", "/empty/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<pre>\n</pre>\n");
}

TEST_F(Listing, LargeListingArrivesWhole) {
  tree.mkdir("many");
  std::string expected = "<pre>\n";
  for (int i = 0; i < 400; ++i) {
    // Numbers run from 1000 to 1399, all of four digits, so byte order equals the order of
    // creation and expected can be built in the same loop. Each line takes 44 bytes, which makes a
    // page of 17613 bytes.
    const std::string name = "entry-" + std::to_string(1000 + i) + ".txt";
    tree.write("many/" + name, "");
    expected += "<a href=\"" + name + "\">" + name + "</a>\n";
  }
  expected += "</pre>\n";
  const Reply r = request("GET", "/many/");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, expected);
}

TEST_F(Listing, HeadGivesTheHeadersWithoutThePage) {
  tree.mkdir("d");
  tree.write("d/f", "");
  const auto client = server->connect();
  // Both requests go out at once, so anything sent after the first head would be read as the start
  // of the second reply.
  client->send("HEAD /d/ HTTP/1.1\r\nHost: t\r\n\r\nGET /d/f HTTP/1.1\r\nHost: t\r\n\r\n");
  const Reply head = client->read_reply(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  // The next reply follows the head directly: the page was not sent.
  const Reply next = client->read_reply();
  EXPECT_EQ(next.status, 200);
  // The file d/f is empty, and its length shows that this is the reply to the GET.
  EXPECT_EQ(next.header("Content-Length"), "0");
}

// Lists a regular file in place of a directory, whose entries cannot be
// read, after setting Last-Modified as the file service does.
asio::awaitable<void> list_a_file(const std::string& root, http::ResponseWriter& w, http::Request& req) {
  fileserver::FileLook file;
  // Opening a regular file for reading succeeds, so the failure comes only when its entries are
  // read.
  file.entry = sys::Descriptor(::open((root + "/plain").c_str(), O_RDONLY | O_CLOEXEC));
  // This is the name that appears in the expected log line.
  file.path = "plain";
  w.header().set("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
  co_await fileserver::list_directory(w, req, file);
}

TEST(ListingFailure, UnreadableEntriesGiveA500AndALogLine) {
  testing_support::FileTree tree;
  tree.write("plain", "not a directory");
  const std::string root = tree.root();
  // The lambda keeps its own copy of root, because list_a_file takes the string by reference and
  // reads it only once the coroutine runs.
  testing_support::MemoryClient client(
      [root](http::ResponseWriter& w, http::Request& req) { return list_a_file(root, w, req); });
  // In place before the request is sent, so that the line logged while handling it is caught.
  testing_support::LogCapture log;
  client.send("GET / HTTP/1.1\r\nHost: test\r\n\r\n");
  const Reply r = client.read_reply();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error reading directory\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // The error replaces the type and the body but leaves the date that was set before the listing
  // began.
  EXPECT_EQ(r.header("Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Logged before the reply was written, so it is here already.
  EXPECT_EQ(log.take(),
            std::vector<std::string>{"http: error reading directory: readdirent plain: not a directory"});
}

}  // namespace
