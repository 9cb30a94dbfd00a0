// The raw refusals of request heads, byte for byte.
#include "http/refusal.h"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(RefusalReply, EveryRefusalOfAHead) {
  const std::string fields = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  const struct {
    int status;
    std::string text;
    std::string body;
    std::string bytes;
  } cases[] = {
      {400, "", "", "HTTP/1.1 400 Bad Request" + fields + "400 Bad Request"},
      {400, "missing required Host header", "",
       "HTTP/1.1 400 Bad Request: missing required Host header" + fields +
           "400 Bad Request: missing required Host header"},
      {431, "", "",
       "HTTP/1.1 431 Request Header Fields Too Large" + fields + "431 Request Header Fields Too Large"},
      {501, "", "Unsupported transfer encoding",
       "HTTP/1.1 501 Not Implemented" + fields + "Unsupported transfer encoding"},
      {505, "unsupported protocol version", "",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + fields +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      // A body of its own does not change the status line.
      {400, "x", "y", "HTTP/1.1 400 Bad Request: x" + fields + "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.text);
    EXPECT_EQ(refusal_reply(c.status, c.text, c.body), c.bytes);
  }
}

}  // namespace
}  // namespace http
