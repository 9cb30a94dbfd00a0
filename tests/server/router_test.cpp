// The server-wide dispatch and the router over the in-memory stream:
// canonical-path redirects, the target "*", OPTIONS *, CONNECT and the
// semicolon warning.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response_writer.h"
#include "server/dispatch.h"
#include "server/router.h"
#include "support/log_capture.h"
#include "support/memory_connection.h"

using testing_support::MemoryClient;
using testing_support::MemoryConnection;

namespace {

// The date changes from run to run; without that line whole replies can be compared byte for byte.
std::string without_date(std::string s) { return testing_support::replace_date_lines(std::move(s), ""); }

// Stands in for the file service: names the path it was given, as sent and
// as cleaned, and checks that the request record kept its own.
asio::awaitable<void> echo_path(http::ResponseWriter& w, http::Request& req, const http::RequestPath& path) {
  std::string body = "file:" + std::string(path.sent) + " served:" + std::string(path.served);
  // Adds text only when the record's path differs from the one handed over, so a mismatch breaks
  // the expected body in whichever test meets it.
  if (std::string_view(req.path) != path.sent) body += " record:" + req.path;
  co_await w.write(body);
}

// The routes are all in place before the server starts: the table is read
// without a lock.
server::Router echo_router() {
  server::Router router;
  router.add_route("/", echo_path);
  return router;
}

// Each test gets its own router, handler and log capture. The handler reaches the router through
// the fixture, so the two are used together and the router is declared first.
class RouterTest : public ::testing::Test {
 protected:
  // Sends the request on a new connection; what the server wrote until it
  // waited for more (or ended), without its Date line.
  std::string get(std::string_view request) {
    // A new connection for each request keeps anything left by an earlier one, such as unread body
    // bytes, out of this reply.
    MemoryConnection c(handler_);
    return without_date(c.exchange(request));
  }

  server::Router router_ = echo_router();
  http::Handler handler_ = [this](http::ResponseWriter& w, http::Request& r) {
    return server::dispatch(router_, w, r);
  };
  testing_support::LogCapture log_;
};

// The target is given twice because the header and the link can differ: a & in the query stays as
// it is in Location but is &amp; in the HTML. Content-Length is worked out from the body built
// here.
std::string redirect_reply(const std::string& location, const std::string& body_target) {
  std::string body = "<a href=\"" + body_target + "\">Moved Permanently</a>.\n\n";
  return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " + location +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(RouterTest, RedirectsToTheCanonicalPath) {
  // Paths are decoded before they are cleaned, so "/%2e%2e/x" leads to "/x". A query is carried
  // over, but a bare "?" is dropped, and so are the scheme and host of a full URL. Raw bytes in a
  // path come out as upper-case escapes. In a query they are lower-case escapes in the header and
  // stay raw in the body.
  struct Case {
    std::string target;
    std::string location;
    std::string body_target;
  } cases[] = {
      {"/a/./b", "/a/b", "/a/b"},
      {"//x?y=1", "/x?y=1", "/x?y=1"},
      {"/a/./b?", "/a/b", "/a/b"},
      {"/x/..", "/", "/"},
      {"/%2e%2e/x", "/x", "/x"},
      {"/a//b/", "/a/b/", "/a/b/"},
      {"/a/./b?x=1&y=2", "/a/b?x=1&y=2", "/a/b?x=1&amp;y=2"},
      {"/caf%C3%A9/./", "/caf%C3%A9/", "/caf%C3%A9/"},
      {"/caf\xC3\xA9/./", "/caf%C3%A9/", "/caf%C3%A9/"},
      {"/a%20b/.", "/a%20b", "/a%20b"},
      {"/a/./b?q=\xC3\xA9", "/a/b?q=%c3%a9", "/a/b?q=\xC3\xA9"},
      {"http://h:8/a/../b", "/b", "/b"},
      {"http://h", "/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(get("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              redirect_reply(c.location, c.body_target));
  }
}

TEST_F(RouterTest, RedirectBodyAndTypeDependOnTheMethod) {
  // HEAD keeps the type that GET would get but has neither a body nor a Content-Length.
  EXPECT_EQ(get("HEAD /a/./b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /a/b\r\n"
            "Connection: close\r\n\r\n");
  // POST gets no HTML link, so the type is left out and the length is 0.
  EXPECT_EQ(
      get("POST /a/./b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
      "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(RouterTest, CanonicalPathsReachTheHandler) {
  // A trailing slash counts as canonical and causes no redirect: it stays in the path as sent and
  // is gone from the one served. The %2F row shows that the sent path is already decoded.
  const struct {
    std::string target, handed_on;
  } cases[] = {
      {"/a/b/", "file:/a/b/ served:/a/b"},
      {"/a/b", "file:/a/b served:/a/b"},
      {"/", "file:/ served:/"},
      {"/a%2Fb/", "file:/a/b/ served:/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string got = get("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Starting the match at the blank line makes it cover the whole body, so an added record note
    // would fail it.
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.handed_on)) << got;
  }
  // With an ordinary path, OPTIONS goes to the route like any other method; only the target * is
  // answered by the server itself.
  std::string options = get("OPTIONS / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(options.ends_with("file:/ served:/")) << options;
}

TEST_F(RouterTest, OptionsStar) {
  EXPECT_EQ(get("OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // A small body is read and the connection carries on.
  {
    MemoryClient c(handler_);
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(without_date(c.read_reply().raw), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // Sent on the same connection: had the ten body bytes been left unread, they would be parsed
    // as the start of this request.
    c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_reply().body, "file:/a served:/a");
  }
  // More than 4096 bytes: the request-too-large mark closes the connection.
  {
    MemoryClient c(handler_);
    // The 5000 bytes are over the limit, yet the status is still 200. The request did not ask for
    // a close, so the Connection line comes from the server.
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'));
    EXPECT_EQ(without_date(c.read_reply().raw),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(c.closed_by_server());
  }
  // With Expect: 100-continue the body is asked for, since the reply reads it.
  {
    MemoryClient c(handler_);
    c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The interim reply has to arrive before any body byte is sent, and the final status only
    // after the three bytes.
    EXPECT_EQ(c.read_reply(true).raw, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("abc");
    EXPECT_EQ(c.read_reply().status, 200);
  }
}

TEST_F(RouterTest, TargetStarForOtherMethods) {
  // The 400 closes an HTTP/1.1 connection although the client did not ask for it. Under HTTP/1.0,
  // where closing is the default, the reply below has no Connection line.
  EXPECT_EQ(get("GET * HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(get("GET * HTTP/1.0\r\n\r\n"), "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  // The version in the request is not echoed: the refusal is written as HTTP/1.1.
  EXPECT_EQ(get("PRI * HTTP/2.0\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(RouterTest, Connect) {
  // A bare host and port has no path, so even the "/" route does not match. The length of 19 is
  // the 18 characters of the text plus its line feed.
  EXPECT_EQ(get("CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
            "nosniff\r\n"
            "Content-Length: 19\r\nConnection: close\r\n\r\n404 page not found\n");
  std::string got = get("CONNECT /a/../b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // CONNECT is never redirected: its path is handed on as sent, and cleaned.
  EXPECT_TRUE(got.ends_with("file:/a/../b served:/b")) << got;
  // Only the part after the host and port is handed on as the path.
  std::string with_path = get("CONNECT h:443/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(with_path.ends_with("file:/x served:/x")) << with_path;
  // The sent path keeps both its dot and its trailing slash, while the served one loses both.
  std::string trailing = get("CONNECT /a/./b/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(trailing.ends_with("file:/a/./b/ served:/a/b")) << trailing;
}

TEST_F(RouterTest, SemicolonWarningAfterTheReply) {
  std::string got = get("GET /?a;b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The semicolon changes only the log; the request is served as usual.
  EXPECT_TRUE(got.ends_with("file:/ served:/")) << got;
  get("GET /?a=b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Taken after both requests, so a count of one also proves that the query without a semicolon
  // logged nothing.
  std::vector<std::string> logged = log_.take();
  // Must stop the test on failure, since the next check reads the first element.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(
      logged[0].starts_with("http: URL query contains semicolon, which is no longer a supported separator; "
                            "parts of the query may be stripped when parsed; see http"))
      << logged[0];
}

}  // namespace
