// The connection loop over the in-memory stream: refusals, framing,
// keep-alive, request bodies, Expect and pipelining. What only a socket
// shows is in integration/connection_socket_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/body_reader.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "support/log_capture.h"
#include "support/memory_connection.h"

using testing_support::MemoryClient;

namespace {

// The Date line changes with the clock, so it is swapped for a fixed "Date: D" line. The
// replacement stays where the original stood, so a comparison still checks the position of Date
// among the other fields.
std::string without_date(std::string s) {
  return testing_support::replace_date_lines(std::move(s), "Date: D\r\n");
}

// The handler under test: the path chooses the behaviour.
asio::awaitable<void> test_handler(http::ResponseWriter& w, http::Request& req) {
  const std::string& p = req.path;
  if (p == "/hello") {
    co_await w.write("hello");
  } else if (p.starts_with("/size/")) {
    // Dropping the six characters of "/size/" leaves the count: "/size/2049" gives a body of 2049
    // 'x' bytes. The whole body goes out in one write, which is what the length and chunking
    // checks rely on.
    std::string body(std::stoul(p.substr(6)), 'x');
    co_await w.write(body);
  } else if (p.starts_with("/status/")) {
    // Both framing fields are set although they contradict each other, so that a status without a
    // body can be seen to drop them. They are set before write_status, because fields added after
    // it are not sent.
    w.header().set("Content-Type", "text/plain");
    w.header().set("Content-Length", "5");
    w.header().set("Transfer-Encoding", "chunked");
    // "/status/" is eight characters long, so "/status/304" yields 304.
    w.write_status(std::stoi(p.substr(8)));
    co_await w.write("hello");
  } else if (p == "/echo") {
    std::string body;
    char buf[1000];
    for (;;) {
      // The bytes are appended before the end and error flags are looked at, so data delivered
      // together with either one is still counted. An error ends the loop like a normal end, and
      // the reply then gives the bytes received so far.
      http::BodyRead r = co_await req.body->read(buf, sizeof buf);
      body.append(buf, r.n);
      if (r.end || r.ec) break;
    }
    std::string reply = "read " + std::to_string(body.size());
    // Trailer fields follow the last chunk on the wire, so they are looked up only after the loop
    // has read the body to its end.
    if (req.trailer) reply += " trailer " + std::string(req.trailer->get("X-T"));
    co_await w.write(reply);
  } else if (p == "/twice") {
    // The first status is the one sent. The second call changes nothing in the reply and is
    // expected to leave one log line.
    w.write_status(404);
    w.write_status(500);
  } else if (p == "/headers") {
    // The names are set out of alphabetical order to show that the writer sorts them, while the
    // two Alpha values keep the order in which they were added. CR and LF in a value each become a
    // space and the trailing space goes, so "a\r\nb " is sent as "a  b". The name with a space is
    // left out altogether, and a Date set here takes the place of the automatic one.
    http::HeaderMap& h = w.header();
    h.set("Zeta", "last");
    h.set("Alpha", "first");
    h.add("Alpha", "second");
    h.set("X-Split", "a\r\nb ");
    h.add_raw("Bad Name", "dropped");
    h.set("Date", "custom");
    co_await w.write("h");
  } else if (p == "/many-headers") {
    // More fields than the writer orders on the stack: names in falling
    // order, each with two values that must keep theirs.
    http::HeaderMap& h = w.header();
    for (int i = 39; i >= 0; --i) {
      // Starting from 100 gives every name three digits, X-100 to X-139, so that sorting as text
      // and sorting by number agree.
      const std::string name = "X-" + std::to_string(100 + i);
      h.add(name, "a");
      h.add(name, "b");
    }
    co_await w.write("m");
  } else if (p == "/late-header") {
    // The header block is settled by this call, so the field set on the next line comes too late
    // to be sent.
    w.write_status(200);
    w.header().set("X-Late", "never sent");
    co_await w.write("ok");
  } else {
    co_await w.write("ok");
  }
}

// Sends the bytes on a new connection; returns what the server wrote until
// it waited for more (or ended).
std::string exchange(std::string_view request) {
  // Each call gets its own connection, so no unread input or keep-alive state passes from one
  // exchange to the next.
  testing_support::MemoryConnection c(test_handler);
  return c.exchange(request);
}

// GoogleTest builds a new fixture object for each test, so the capture starts anew each time and a
// test can count log lines without seeing those of another.
class ConnectionTest : public ::testing::Test {
 protected:
  std::vector<std::string> take_log() { return log_.take(); }
  testing_support::LogCapture log_;
};

// What stands between the status text and the body in most refusals. It begins with the CR LF that
// ends the status line and finishes with the blank line. There is no Content-Length, so closing
// the connection marks the end of the body.
const std::string kShared = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

TEST_F(ConnectionTest, RefusalsAreSentByteForByte) {
  // The order of the checks shows in the replies. "Host : x" on 1.1 is reported as a missing Host,
  // but on 1.0, where Host is not required, the same line is reported as a bad name. HTTP/2.0 is
  // well formed but unsupported, hence 505, while HTTP/1.10 is malformed, hence 400.
  struct Case {
    const char* comment;
    // Held as std::string because one request contains a NUL byte. That case passes its length of
    // 35 explicitly, since construction from a plain literal would stop at the NUL.
    std::string request;
    std::string reply;
  } cases[] = {
      {"missing Host on 1.1", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header" + kShared +
           "400 Bad Request: missing required Host header"},
      {"Host with a space before the colon on 1.1", "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header" + kShared +
           "400 Bad Request: missing required Host header"},
      {"Host with a space before the colon on 1.0", "GET / HTTP/1.0\r\nHost : x\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name" + kShared + "400 Bad Request: invalid header name"},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header" + kShared +
           "400 Bad Request: malformed Host header"},
      {"field name with a space", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name" + kShared + "400 Bad Request: invalid header name"},
      {"value with NUL", std::string("GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n", 35),
       "HTTP/1.1 400 Bad Request: invalid header value" + kShared + "400 Bad Request: invalid header value"},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kShared + "400 Bad Request"},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + kShared +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + kShared +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"HTTP/1.10", "GET / HTTP/1.10\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kShared + "400 Bad Request"},
      {"gzip transfer encoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + kShared + "Unsupported transfer encoding"},
      {"chunked and gzip",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + kShared + "Unsupported transfer encoding"},
      {"differing Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kShared + "400 Bad Request"},
      {"signed Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kShared + "400 Bad Request"},
      {"HEAD with a body length", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kShared + "400 Bad Request"},
      {"bad percent escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + kShared + "400 Bad Request"},
      {"CR LF before a request after a GET",
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello"
       "HTTP/1.1 400 Bad Request" +
           kShared + "400 Bad Request"},
      {"other Expect", "GET /hello HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    // Most refusals carry no Date and pass through without_date unchanged. The replacement matters
    // for the 200 and 417 replies in the table.
    EXPECT_EQ(without_date(exchange(c.request)), c.reply);
  }
}

TEST_F(ConnectionTest, SilentCloseAndIncompleteHeads) {
  {
    MemoryClient c(test_handler);
    // Ending the input before any byte was sent is an ordinary close, so nothing is written back.
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), "");
  }
  {
    MemoryClient c(test_handler);
    // The blank line that ends the head is left out. Once some bytes of a head have arrived, the
    // end of input is an error and gets a 400.
    c.send("GET / HTTP/1.1\r\nHost: x\r\n");
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), "HTTP/1.1 400 Bad Request" + kShared + "400 Bad Request");
  }
}

TEST_F(ConnectionTest, OversizedHeadGets431AndHalfClose) {
  MemoryClient c(test_handler);
  // The head is never finished with a blank line, so the 431 can only come from its size. Each
  // filler line adds 1010 bytes, and the loop runs until the head is at least 10,000 bytes past
  // the budget.
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  std::string filler = "X-Fill: " + std::string(1000, 'a') + "\r\n";
  while (head.size() < 1052672 + 10000) head += filler;
  // The server stops reading at the budget.
  c.send(head);
  std::string got = c.read_all();
  EXPECT_EQ(got,
            "HTTP/1.1 431 Request Header Fields Too Large" + kShared + "431 Request Header Fields Too Large");
  // The order matters. The write side is shut down first so that the client sees the end of the
  // reply, and the full close waits 500 ms. On a TCP socket, closing at once with input still
  // unread can cause a reset that destroys the reply before the client has read it.
  EXPECT_EQ(c.connection().pipe().ending(), (std::vector<std::string>{"shut down", "pause 500ms", "close"}));
}

TEST_F(ConnectionTest, HeadAtTheBudgetIsServed) {
  // The head ends exactly at the last byte of the budget: no 431.
  std::string start = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  // The 4 is for the CR LF CR LF that ends the field and the head. The start is 38 bytes long, so
  // the fill comes to 1052672 - 38 - 4 = 1052630 bytes.
  std::size_t fill = 1052672 - start.size() - 4;
  std::string head = start + std::string(fill, 'a') + "\r\n\r\n";
  // Stops the test if the sum above is off, since a head of another size would no longer test the
  // exact limit.
  ASSERT_EQ(head.size(), 1052672u);
  MemoryClient c(test_handler);
  c.send(head);
  testing_support::Reply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
}

TEST_F(ConnectionTest, KeepAliveTable) {
  // An absent Connection field means opposite things in the two versions: 1.1 stays open by
  // default and 1.0 closes. So the header and the real state of the connection are checked
  // separately. A 3000-byte body on 1.0 gets no length and cannot be chunked; only closing can end
  // it, so the wish for keep-alive is not granted.
  struct Case {
    const char* comment;
    std::string request;
    std::string connection_header;  // expected value, "" for none
    bool kept;
  } cases[] = {
      {"1.1 without wish", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "", true},
      {"1.1 with close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close", false},
      {"1.0 keep-alive, known length", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive",
       true},
      {"1.0 keep-alive, open length", "GET /size/3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "", false},
      {"1.0 without wish", "GET /hello HTTP/1.0\r\n\r\n", "", false},
      {"1.0 HEAD with keep-alive", "HEAD /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    MemoryClient client(test_handler);
    client.send(c.request);
    // A reply to HEAD can announce Content-Length: 5 without sending a body. read_reply has to be
    // told, or it would wait for bytes that never come.
    bool head = c.request.starts_with("HEAD");
    testing_support::Reply r = client.read_reply(head);
    EXPECT_EQ(r.header("Connection"), c.connection_header);
    // A missing "close" alone does not prove that the connection survived, so the same request is
    // sent again and must be answered.
    if (c.kept) {
      client.send(c.request);
      EXPECT_EQ(client.read_reply(head).status, 200);
    } else {
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST_F(ConnectionTest, AutomaticLengthChunkingAndCloseDelimitedBodies) {
  // 2048 bytes is the largest body written here that gets an automatic Content-Length. One byte
  // more switches 1.1 to chunked, with the chunk size in hex: 801 is 8 * 256 + 1 = 2049.
  std::string r2048 =
      without_date(exchange("GET /size/2048 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r2048, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2048\r\nConnection: close\r\n\r\n" +
                       std::string(2048, 'x'));

  std::string r2049 =
      without_date(exchange("GET /size/2049 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r2049,
            "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
                std::string(2049, 'x') + "\r\n0\r\n\r\n");

  // HTTP/1.0 has no chunked coding, so the same body goes out without any framing and ends when
  // the connection closes.
  std::string r10 = without_date(exchange("GET /size/2049 HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(r10, "HTTP/1.0 200 OK\r\nDate: D\r\n\r\n" + std::string(2049, 'x'));

  std::string empty = without_date(exchange("GET /size/0 HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(empty, "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n");

  // An empty body in answer to HEAD leaves the length out, whereas the same path on GET reports 0.
  // When the handler does write bytes for a HEAD, as /hello does below, they are counted into
  // Content-Length but not sent.
  std::string head = without_date(exchange("HEAD /size/0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n\r\n");

  std::string head_body =
      without_date(exchange("HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(head_body, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
}

TEST_F(ConnectionTest, StatusesWithoutBodyDropTheirFraming) {
  // The handler set Content-Type, Content-Length and Transfer-Encoding. A 304 loses all three,
  // while the 204 below keeps its Content-Type and loses only the two framing fields.
  std::string r304 =
      without_date(exchange("GET /status/304 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r304, "HTTP/1.1 304 Not Modified\r\nDate: D\r\nConnection: close\r\n\r\n");
  std::string r204 =
      without_date(exchange("GET /status/204 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r204,
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nDate: D\r\nConnection: close\r\n\r\n");
  // 299 has no standard reason phrase, so the status line falls back to the text "status code
  // 299".
  std::string unknown =
      without_date(exchange("GET /status/299 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 299 status code 299\r\n")) << unknown;
}

TEST_F(ConnectionTest, HeaderBlockOrderAndCleaning) {
  // without_date is not applied here, because the handler sets Date to "custom" and that value is
  // part of the check. It is sorted in with the handler's other fields, and the fields added by
  // the server follow after them.
  std::string got = exchange("GET /headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(
      got,
      "HTTP/1.1 200 OK\r\nAlpha: first\r\nAlpha: second\r\nDate: custom\r\nX-Split: a  b\r\nZeta: last\r\n"
      "Content-Length: 1\r\nConnection: close\r\n\r\nh");
  std::string many =
      without_date(exchange("GET /many-headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string expected = "HTTP/1.1 200 OK\r\n";
  // The expected block is built in rising order although the handler adds the names in falling
  // order. Within a name, "a" has to stay ahead of "b".
  for (int i = 0; i < 40; ++i) {
    const std::string name = "X-" + std::to_string(100 + i);
    expected += name + ": a\r\n" + name + ": b\r\n";
  }
  EXPECT_EQ(many, expected + "Date: D\r\nContent-Length: 1\r\nConnection: close\r\n\r\nm");
  std::string late =
      without_date(exchange("GET /late-header HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(late.find("X-Late"), std::string::npos) << late;
}

TEST_F(ConnectionTest, SecondStatusWriteIsLoggedOnce) {
  std::string got = without_date(exchange("GET /twice HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got;
  std::vector<std::string> lines = take_log();
  // An assertion that ends the test, because lines[0] below must not be read when nothing was
  // logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("superfluous"), std::string::npos) << lines[0];
  // The log line names the source file of the superfluous call, which is this one, since
  // test_handler made it.
  EXPECT_NE(lines[0].find("connection_test.cpp:"), std::string::npos) << lines[0];
}

TEST_F(ConnectionTest, UnreadBodyDrainLimit) {
  // 262,143 unread bytes are drained and the connection carries on.
  {
    MemoryClient c(test_handler);
    c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n" + std::string(262143, 'b'));
    testing_support::Reply r = c.read_reply();
    EXPECT_EQ(r.header("Connection"), "");
    // This request is understood only if all 262,143 body bytes were consumed first. Any left over
    // would be read as the start of the next request line.
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_reply().body, "hello");
  }
  // 262,144 are too many: "Connection: close", then a half-close. (The
  // finished reply still reads up to 262,144 bytes looking for the end.)
  {
    MemoryClient c(test_handler);
    c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" + std::string(262144, 'b'));
    testing_support::Reply r = c.read_reply();
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body, "hello");
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST_F(ConnectionTest, ChunkedRequestBodies) {
  {
    MemoryClient c(test_handler);
    // The chunk extension and the spaces after the size are both accepted and do not count as
    // data: 5 + 6 = 11 bytes. The request that follows shows that the trailer was consumed up to
    // its blank line.
    c.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n"
        "5;ext=1\r\nhello\r\n6  \r\n world\r\n0\r\nX-T: tv\r\n\r\n");
    testing_support::Reply r = c.read_reply();
    EXPECT_EQ(r.body, "read 11 trailer tv");
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_reply().body, "hello");
  }
  // A malformed body that the handler ignores: the reply goes out, then the
  // connection ends.
  {
    MemoryClient c(test_handler);
    // "zz" is not a hex chunk size. The handler never reads the body, so the error does not change
    // its reply, but the start of a next request can no longer be found.
    c.send("POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    testing_support::Reply r = c.read_reply();
    EXPECT_EQ(r.body, "hello");
    EXPECT_TRUE(c.closed_by_server());
  }
  // More than 262,144 bytes ignored by the handler: too big.
  {
    MemoryClient c(test_handler);
    std::string body;
    // Each chunk carries 0x1000 = 4096 bytes. 64 of them make exactly 262,144, so the 65th takes
    // the total to 266,240, over the limit.
    for (int i = 0; i < 65; ++i) body += "1000\r\n" + std::string(4096, 'c') + "\r\n";
    c.send("POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body + "0\r\n\r\n");
    testing_support::Reply r = c.read_reply();
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST_F(ConnectionTest, ExpectContinue) {
  // The handler reads the body: 100 Continue comes first.
  {
    MemoryClient c(test_handler);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The interim reply has neither a body nor a length, so it is read in the same way as a reply
    // to HEAD. The body is sent only afterwards, as a waiting client would do.
    testing_support::Reply interim = c.read_reply(true);
    EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("abc");
    EXPECT_EQ(c.read_reply().body, "read 3");
  }
  // The handler never reads it: no 100 Continue, and the connection closes.
  {
    MemoryClient c(test_handler);
    c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    testing_support::Reply r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    // The client may or may not still send the three bytes it announced. The server cannot tell
    // them from a next request, so it does not reuse the connection.
    EXPECT_EQ(r.header("Connection"), "close");
    c.send("abc");
    EXPECT_TRUE(c.closed_by_server());
  }
  // HTTP/1.0, or no body: served normally.
  {
    std::string got = without_date(exchange("GET /hello HTTP/1.0\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello");
  }
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  MemoryClient c(test_handler);
  // All four requests arrive in one piece. The POST body "ab" runs straight into the next GET, so
  // only Content-Length: 2 separates them, and reading too much or too little would spoil the
  // fourth reply.
  c.send(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /size/3 HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo "
      "HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 2\r\n\r\nabGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_reply().body, "hello");
  EXPECT_EQ(c.read_reply().body, "xxx");
  EXPECT_EQ(c.read_reply().body, "read 2");
  EXPECT_EQ(c.read_reply().body, "hello");
}

TEST_F(ConnectionTest, RequestsAfterAPostMaySkipCrLf) {
  MemoryClient c(test_handler);
  // The additional CR LF after "ab" lies outside the declared two bytes. It is skipped after a
  // POST, whereas the refusal table above shows that the same bytes after a GET lead to a 400.
  c.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\nGET /hello HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  EXPECT_EQ(c.read_reply().body, "read 2");
  EXPECT_EQ(c.read_reply().body, "hello");
}

TEST_F(ConnectionTest, SmugglingShapesCloseTheConnection) {
  // In each case two readers could disagree on where the request ends. The request is still
  // answered with 200, but nothing after it on the connection may be taken as another request.
  struct Case {
    const char* comment;
    std::string request;
    bool head;
  } cases[] = {
      {"chunked with Content-Length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false},
      {"1.0 with Transfer-Encoding",
       "POST /hello HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"HEAD declaring a chunked body",
       "HEAD /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    MemoryClient client(test_handler);
    client.send(c.request);
    testing_support::Reply r = client.read_reply(c.head);
    EXPECT_EQ(r.status, 200);
    // Only a 1.1 reply has to say "close". On 1.0 closing is the default, and the field may be
    // absent.
    if (c.request.find("HTTP/1.1") != std::string::npos) {
      EXPECT_EQ(r.header("Connection"), "close");
    }
    EXPECT_TRUE(client.closed_by_server());
    // In the HEAD case a complete GET follows the first head. If it were taken as a request, the
    // handler's last branch would answer "ok", so empty output proves that it was dropped.
    EXPECT_EQ(client.read_all(), "");
  }
}

}  // namespace
