// The file service behind the dispatch and the router, over the in-memory
// transport: every way a file body goes out, without a socket.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/root_handler.h"
#include "integration/file_requests.h"
#include "support/file_tree.h"
#include "support/memory_connection.h"

namespace {

using fileserver_testing::offset_bytes;

// Splits the next reply off the output: its head, and its body by the
// Content-Length of the head.
struct SplitReply {
  std::string head;
  std::string body;
};
SplitReply next_reply(std::string& out) {
  SplitReply r;
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no complete head in: " << out;
    return r;
  }
  r.head = out.substr(0, end + 2);
  const std::size_t at = r.head.find("Content-Length: ");
  const std::size_t length = at == std::string::npos ? 0 : std::stoul(r.head.substr(at + 16));
  r.body = out.substr(end + 4, length);
  out.erase(0, end + 4 + r.body.size());
  return r;
}

TEST(MemoryFileService, WholeFilesRangesAndPartsArriveExactly) {
  testing_support::FileTree tree;
  const std::string content = offset_bytes(40000);
  tree.write("big.txt", content);
  app::RootHandler root(tree.root());
  testing_support::MemoryConnection c(root.handler);

  // Pipelined: a whole file (sent from the file), one small range (copied
  // behind the head), and a multipart reply whose first part is copied and
  // whose second is sent from the file.
  std::string out = c.exchange(
      "GET /big.txt HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /big.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=990-999\r\n\r\n"
      "GET /big.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=0-9,20000-39999\r\n\r\n");

  const SplitReply whole = next_reply(out);
  EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 200 OK\r\n")) << whole.head;
  EXPECT_TRUE(whole.body == content);

  const SplitReply range = next_reply(out);
  EXPECT_TRUE(range.head.starts_with("HTTP/1.1 206 Partial Content\r\n")) << range.head;
  EXPECT_NE(range.head.find("Content-Range: bytes 990-999/40000\r\n"), std::string::npos);
  EXPECT_EQ(range.body, "X990XXXXXX");

  const SplitReply parts = next_reply(out);
  const std::size_t b = parts.head.find("boundary=");
  ASSERT_NE(b, std::string::npos) << parts.head;
  const std::string boundary = parts.head.substr(b + 9, 60);
  EXPECT_TRUE(parts.body == "--" + boundary +
                                "\r\nContent-Range: bytes 0-9/40000\r\nContent-Type: text/plain; "
                                "charset=utf-8\r\n\r\n" +
                                content.substr(0, 10) + "\r\n--" + boundary +
                                "\r\nContent-Range: bytes 20000-39999/40000\r\nContent-Type: text/plain; "
                                "charset=utf-8\r\n\r\n" +
                                content.substr(20000) + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(c.pipe().closed());
}

}  // namespace
