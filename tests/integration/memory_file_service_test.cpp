// The file service behind the dispatch and the router, over the in-memory
// transport: every way a file body goes out, without a socket.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/root_handler.h"
#include "integration/file_requests.h"
#include "support/file_tree.h"
#include "support/memory_connection.h"
#include "support/reply.h"

namespace {

using fileserver_testing::offset_bytes;
using testing_support::Reply;
using testing_support::take_reply;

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

  const Reply whole = take_reply(out);
  EXPECT_TRUE(whole.head.starts_with("HTTP/1.1 200 OK\r\n")) << whole.head;
  EXPECT_TRUE(whole.body == content);

  const Reply range = take_reply(out);
  EXPECT_TRUE(range.head.starts_with("HTTP/1.1 206 Partial Content\r\n")) << range.head;
  EXPECT_EQ(range.header("Content-Range"), "bytes 990-999/40000");
  EXPECT_EQ(range.body, "X990XXXXXX");

  const Reply parts = take_reply(out);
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
