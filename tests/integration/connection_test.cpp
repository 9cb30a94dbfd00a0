// The connection service over a real socket: refusals, framing, keep-alive,
// request bodies, Expect, pipelining and faulty handlers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "http/body_reader.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "sys/loop_context.h"
#include "sys/log_sink.h"

using testing_support::Client;
using testing_support::exchange;
using testing_support::TestServer;

namespace {

std::string without_date(std::string s) {
  return testing_support::replace_date_lines(std::move(s), "Date: D\r\n");
}

// The handler under test: the path chooses the behaviour.
asio::awaitable<void> test_handler(http::ResponseWriter& w, http::Request& req) {
  const std::string& p = req.path;
  if (p == "/hello") {
    co_await w.write("hello");
  } else if (p.starts_with("/size/")) {
    std::string body(std::stoul(p.substr(6)), 'x');
    co_await w.write(body);
  } else if (p.starts_with("/status/")) {
    w.header().set("Content-Type", "text/plain");
    w.header().set("Content-Length", "5");
    w.header().set("Transfer-Encoding", "chunked");
    w.write_status(std::stoi(p.substr(8)));
    co_await w.write("hello");
  } else if (p == "/echo") {
    std::string body;
    char buf[1000];
    for (;;) {
      http::BodyRead r = co_await req.body->read(buf, sizeof buf);
      body.append(buf, r.n);
      if (r.end || r.ec) break;
    }
    std::string reply = "read " + std::to_string(body.size());
    if (req.trailer) reply += " trailer " + std::string(req.trailer->get("X-T"));
    co_await w.write(reply);
  } else if (p == "/pause") {
    // Suspends the connection's task a while, as a look on a blocking thread does.
    co_await w.loop().async_sleep(std::chrono::milliseconds(200), asio::use_awaitable);
    co_await w.write("paused");
  } else if (p == "/panic") {
    co_await w.write("partial");
    throw std::runtime_error("handler fault");
  } else if (p == "/badstatus") {
    w.write_status(42);
  } else if (p == "/twice") {
    w.write_status(404);
    w.write_status(500);
  } else if (p == "/headers") {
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
      const std::string name = "X-" + std::to_string(100 + i);
      h.add(name, "a");
      h.add(name, "b");
    }
    co_await w.write("m");
  } else if (p == "/late-header") {
    w.write_status(200);
    w.header().set("X-Late", "never sent");
    co_await w.write("ok");
  } else {
    co_await w.write("ok");
  }
}

class ConnectionTest : public ::testing::Test {
 protected:
  std::vector<std::string> take_log() { return log_.take(); }
  testing_support::LogCapture log_;
  TestServer server_{test_handler};
};

const std::string kShared = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

TEST_F(ConnectionTest, RefusalsAreSentByteForByte) {
  struct Case {
    const char* comment;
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
    EXPECT_EQ(without_date(exchange(server_.port(), c.request)), c.reply);
  }
}

TEST_F(ConnectionTest, SilentCloseAndIncompleteHeads) {
  {
    Client c(server_.port());
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), "");
  }
  {
    Client c(server_.port());
    c.send("GET / HTTP/1.1\r\nHost: x\r\n");
    c.shutdown_write();
    EXPECT_EQ(c.read_all(), "HTTP/1.1 400 Bad Request" + kShared + "400 Bad Request");
  }
}

TEST_F(ConnectionTest, OversizedHeadGets431AndHalfClose) {
  Client c(server_.port());
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  std::string filler = "X-Fill: " + std::string(1000, 'a') + "\r\n";
  while (head.size() < 1052672 + 10000) head += filler;
  // The server stops reading at the budget; send what it takes.
  try {
    c.send(head);
  } catch (...) {
  }
  std::string got = c.read_all();
  EXPECT_EQ(got,
            "HTTP/1.1 431 Request Header Fields Too Large" + kShared + "431 Request Header Fields Too Large");
}

TEST_F(ConnectionTest, HeadAtTheBudgetIsServed) {
  // The head ends exactly at the last byte of the budget: no 431.
  std::string start = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  std::size_t fill = 1052672 - start.size() - 4;
  std::string head = start + std::string(fill, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 1052672u);
  Client c(server_.port());
  c.send(head);
  testing_support::Reply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
}

TEST_F(ConnectionTest, KeepAliveTable) {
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
    Client client(server_.port());
    client.send(c.request);
    bool head = c.request.starts_with("HEAD");
    testing_support::Reply r = client.read_reply(head);
    EXPECT_EQ(r.header("Connection"), c.connection_header);
    if (c.kept) {
      client.send(c.request);
      EXPECT_EQ(client.read_reply(head).status, 200);
    } else {
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST_F(ConnectionTest, AutomaticLengthChunkingAndCloseDelimitedBodies) {
  std::string r2048 = without_date(
      exchange(server_.port(), "GET /size/2048 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r2048, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2048\r\nConnection: close\r\n\r\n" +
                       std::string(2048, 'x'));

  std::string r2049 = without_date(
      exchange(server_.port(), "GET /size/2049 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r2049,
            "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" +
                std::string(2049, 'x') + "\r\n0\r\n\r\n");

  std::string r10 = without_date(exchange(server_.port(), "GET /size/2049 HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(r10, "HTTP/1.0 200 OK\r\nDate: D\r\n\r\n" + std::string(2049, 'x'));

  std::string empty = without_date(exchange(server_.port(), "GET /size/0 HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(empty, "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n");

  std::string head =
      without_date(exchange(server_.port(), "HEAD /size/0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n\r\n");

  std::string head_body =
      without_date(exchange(server_.port(), "HEAD /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(head_body, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
}

TEST_F(ConnectionTest, StatusesWithoutBodyDropTheirFraming) {
  std::string r304 = without_date(
      exchange(server_.port(), "GET /status/304 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r304, "HTTP/1.1 304 Not Modified\r\nDate: D\r\nConnection: close\r\n\r\n");
  std::string r204 = without_date(
      exchange(server_.port(), "GET /status/204 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(r204,
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nDate: D\r\nConnection: close\r\n\r\n");
  std::string unknown = without_date(
      exchange(server_.port(), "GET /status/299 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 299 status code 299\r\n")) << unknown;
}

TEST_F(ConnectionTest, HeaderBlockOrderAndCleaning) {
  std::string got = exchange(server_.port(), "GET /headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(
      got,
      "HTTP/1.1 200 OK\r\nAlpha: first\r\nAlpha: second\r\nDate: custom\r\nX-Split: a  b\r\nZeta: last\r\n"
      "Content-Length: 1\r\nConnection: close\r\n\r\nh");
  std::string many = without_date(
      exchange(server_.port(), "GET /many-headers HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string expected = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 40; ++i) {
    const std::string name = "X-" + std::to_string(100 + i);
    expected += name + ": a\r\n" + name + ": b\r\n";
  }
  EXPECT_EQ(many, expected + "Date: D\r\nContent-Length: 1\r\nConnection: close\r\n\r\nm");
  std::string late = without_date(
      exchange(server_.port(), "GET /late-header HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(late.find("X-Late"), std::string::npos) << late;
}

TEST_F(ConnectionTest, SecondStatusWriteIsLoggedOnce) {
  std::string got =
      without_date(exchange(server_.port(), "GET /twice HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 404 Not Found\r\n")) << got;
  std::vector<std::string> lines = take_log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("superfluous"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("connection_test.cpp:"), std::string::npos) << lines[0];
}

TEST_F(ConnectionTest, UnreadBodyDrainLimit) {
  // 262,143 unread bytes are drained and the connection carries on.
  {
    Client c(server_.port());
    c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n" + std::string(262143, 'b'));
    testing_support::Reply r = c.read_reply();
    EXPECT_EQ(r.header("Connection"), "");
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.read_reply().body, "hello");
  }
  // 262,144 are too many: "Connection: close", then a half-close. (The
  // finished reply still reads up to 262,144 bytes looking for the end.)
  {
    Client c(server_.port());
    c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n" + std::string(262144, 'b'));
    testing_support::Reply r = c.read_reply();
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body, "hello");
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST_F(ConnectionTest, ChunkedRequestBodies) {
  {
    Client c(server_.port());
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
    Client c(server_.port());
    c.send("POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    testing_support::Reply r = c.read_reply();
    EXPECT_EQ(r.body, "hello");
    EXPECT_TRUE(c.closed_by_server());
  }
  // More than 262,144 bytes ignored by the handler: too big.
  {
    Client c(server_.port());
    std::string body;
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
    Client c(server_.port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    testing_support::Reply interim = c.read_reply(true);
    EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("abc");
    EXPECT_EQ(c.read_reply().body, "read 3");
  }
  // The handler never reads it: no 100 Continue, and the connection closes.
  {
    Client c(server_.port());
    c.send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    testing_support::Reply r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), "close");
    c.send("abc");
    EXPECT_TRUE(c.closed_by_server());
  }
  // HTTP/1.0, or no body: served normally.
  {
    std::string got =
        without_date(exchange(server_.port(), "GET /hello HTTP/1.0\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(got, "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello");
  }
}

// Enough idle keep-alive connections on the one loop that the ones opened
// after them wait without a buffer of their own (they park).
std::vector<std::unique_ptr<Client>> idle_connections(std::uint16_t port) {
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<Client>(port));
    idle.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(idle.back()->read_reply().body, "hello");
  }
  return idle;
}

TEST_F(ConnectionTest, ConnectionsBeyondTheIdleFewStillServeEverything) {
  const std::vector<std::unique_ptr<Client>> idle = idle_connections(server_.port());
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";

  // A request, then another on the same waiting connection.
  Client c(server_.port());
  for (int round = 0; round < 2; ++round) {
    c.send(hello);
    EXPECT_EQ(c.read_reply().body, "hello");
  }
  // More pipelined bytes than one read takes.
  std::string padded = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  padded += std::string(512 - padded.size() - 4, 'p') + "\r\n\r\n";
  std::string batch;
  for (int i = 0; i < 10; ++i) batch += padded;
  c.send(batch);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const testing_support::Reply r = c.read_reply();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.body, "hello");
  }
  // A head that arrives in two pieces.
  c.send(hello.substr(0, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send(hello.substr(20));
  EXPECT_EQ(c.read_reply().body, "hello");
  // The end of the client's input ends the connection.
  c.shutdown_write();
  EXPECT_TRUE(c.closed_by_server());
  // The connections that waited with buffers are unaffected.
  for (auto& other : idle) {
    other->send(hello);
    EXPECT_EQ(other->read_reply().body, "hello");
  }
}

// A request that arrives while the one before it is suspended in its
// handler: the loop sees the bytes arrive while no read is waiting, and the
// connection, which parks after its reply, must still be woken by them.
TEST_F(ConnectionTest, RequestArrivingDuringASuspendedReplyIsServedByAParkingConnection) {
  const std::vector<std::unique_ptr<Client>> idle = idle_connections(server_.port());
  Client c(server_.port());
  c.send("GET /pause HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_reply().body, "paused");
  const testing_support::Reply second = c.read_reply();
  EXPECT_TRUE(second.complete);
  EXPECT_EQ(second.body, "hello");
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  Client c(server_.port());
  c.send(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /size/3 HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo "
      "HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 2\r\n\r\nabGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read_reply().body, "hello");
  EXPECT_EQ(c.read_reply().body, "xxx");
  EXPECT_EQ(c.read_reply().body, "read 2");
  EXPECT_EQ(c.read_reply().body, "hello");
}

// A client that reads late: the server's sends stop part way through the
// replies (a buffered one, and a chunked one with its closing chunk), and
// each must still arrive whole, once, and in order when the client reads.
TEST_F(ConnectionTest, RepliesToAClientThatReadsLateArriveWholeAndInOrder) {
  struct Case {
    const char* path;
    std::size_t size;
    bool chunked;
  };
  for (const Case& k : {Case{"/size/1500", 1500, false}, Case{"/size/5000", 5000, true}}) {
    SCOPED_TRACE(k.path);
    Client c(server_.port());
    // More reply bytes than the socket buffers of both sides hold.
    constexpr int kRequests = 3000;
    std::string batch;
    for (int i = 0; i < kRequests; ++i)
      batch += "GET " + std::string(k.path) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    c.send(batch);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string body(k.size, 'x');
    for (int i = 0; i < kRequests; ++i) {
      const testing_support::Reply r = c.read_reply();
      ASSERT_TRUE(r.complete) << "reply " << i;
      ASSERT_EQ(r.status, 200) << "reply " << i;
      ASSERT_EQ(r.body, body) << "reply " << i;
      ASSERT_EQ(r.header("Transfer-Encoding") == "chunked", k.chunked) << "reply " << i;
    }
  }
}

TEST_F(ConnectionTest, RequestsAfterAPostMaySkipCrLf) {
  Client c(server_.port());
  c.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\nGET /hello HTTP/1.1\r\nHost: "
      "x\r\n\r\n");
  EXPECT_EQ(c.read_reply().body, "read 2");
  EXPECT_EQ(c.read_reply().body, "hello");
}

TEST_F(ConnectionTest, AFaultyHandlerClosesOnlyItsConnection) {
  Client other(server_.port());
  other.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.read_reply().body, "hello");

  std::string got = exchange(server_.port(), "GET /panic HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got, "");
  std::string bad = exchange(server_.port(), "GET /badstatus HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bad, "");
  std::vector<std::string> lines = take_log();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("http: panic serving 127.0.0.1:")) << lines[0];
  EXPECT_NE(lines[0].find(": handler fault\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("invalid status code 42"), std::string::npos) << lines[1];

  other.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.read_reply().body, "hello");
}

TEST_F(ConnectionTest, SmugglingShapesCloseTheConnection) {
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
    Client client(server_.port());
    client.send(c.request);
    testing_support::Reply r = client.read_reply(c.head);
    EXPECT_EQ(r.status, 200);
    if (c.request.find("HTTP/1.1") != std::string::npos) {
      EXPECT_EQ(r.header("Connection"), "close");
    }
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_EQ(client.read_all(), "");
  }
}

}  // namespace
