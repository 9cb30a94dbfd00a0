// The connection over real sockets, for what only a socket shows: the
// loop's readiness for connections that park without a buffer, a client
// that reads late over TCP, and the peer's address in the fault line. The
// rest of the connection loop is tested over the in-memory stream
// (http/connection_test.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "app/root_handler.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "support/file_tree.h"
#include "support/log_capture.h"
#include "support/test_server.h"
#include "sys/loop_context.h"

using testing_support::Client;
using testing_support::eventually;
using testing_support::exchange;
using testing_support::TestServer;

namespace {

// Holds a handler suspended until the test opens it; used on the loop's
// thread only.
class Gate {
 public:
  asio::awaitable<void> wait() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          open_ = [held] { asio::post(std::move(*held)); };
        },
        asio::use_awaitable);
  }
  bool waiting() const { return static_cast<bool>(open_); }
  void open() { std::exchange(open_, {})(); }

 private:
  std::function<void()> open_;
};

class ConnectionOverSocket : public ::testing::Test {
 protected:
  // The path chooses the behaviour.
  asio::awaitable<void> handle(http::ResponseWriter& w, http::Request& req) {
    const std::string& p = req.path;
    if (p == "/hello") {
      co_await w.write("hello");
    } else if (p.starts_with("/size/")) {
      co_await w.write(std::string(std::stoul(p.substr(6)), 'x'));
    } else if (p == "/pause") {
      // Suspends the connection's task, as a look on a blocking thread does.
      co_await gate_.wait();
      co_await w.write("paused");
    } else if (p == "/panic") {
      co_await w.write("partial");
      throw std::runtime_error("handler fault");
    } else if (p == "/badstatus") {
      w.write_status(42);
    }
  }

  // Enough idle keep-alive connections on the one loop that the ones opened
  // after them wait without a buffer of their own (they park).
  std::vector<std::unique_ptr<Client>> idle_connections() {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 40; ++i) {
      idle.push_back(std::make_unique<Client>(server_.port()));
      idle.back()->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(idle.back()->read_reply().body, "hello");
    }
    return idle;
  }

  // Connections of the loop with a task other than waiting for a request
  // with their buffers: none while the rest are parked, one while a
  // connection holds part of a head.
  int busy() {
    return server_.on_loop([](sys::LoopContext& loop) { return loop.serving - loop.idle_with_buffers; });
  }

  testing_support::LogCapture log_;
  Gate gate_;
  TestServer server_{[this](http::ResponseWriter& w, http::Request& req) { return handle(w, req); }};
};

TEST_F(ConnectionOverSocket, ConnectionsBeyondTheIdleFewStillServeEverything) {
  const std::vector<std::unique_ptr<Client>> idle = idle_connections();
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
  // A head that arrives in two pieces: the parked connection wakes for the
  // first and holds it until the second comes.
  ASSERT_TRUE(eventually([&] { return busy() == 0; })) << "the connection never parked";
  c.send(hello.substr(0, 20));
  ASSERT_TRUE(eventually([&] { return busy() == 1; })) << "the first piece woke nothing";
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
TEST_F(ConnectionOverSocket, RequestArrivingDuringASuspendedReplyIsServedByAParkingConnection) {
  const std::vector<std::unique_ptr<Client>> idle = idle_connections();
  Client c(server_.port());
  c.send("GET /pause HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(
      eventually([&] { return server_.on_loop([&](sys::LoopContext&) { return gate_.waiting(); }); }));
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.wait_until_received());
  // Opened by a timer: timers complete after the loop's next look at its
  // sockets, which sees the bytes that are in the socket by now.
  server_.on_loop([&](sys::LoopContext& loop) {
    loop.async_sleep(std::chrono::milliseconds(0), [&](std::error_code) { gate_.open(); });
    return 0;
  });
  EXPECT_EQ(c.read_reply().body, "paused");
  const testing_support::Reply second = c.read_reply();
  EXPECT_TRUE(second.complete);
  EXPECT_EQ(second.body, "hello");
}

// A client that reads late: the server's sends stop part way through the
// replies (a buffered one, and a chunked one with its closing chunk), and
// each must still arrive whole, once, and in order when the client reads.
TEST_F(ConnectionOverSocket, RepliesToAClientThatReadsLateArriveWholeAndInOrder) {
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
    // The client reads once the server waits for room in the middle of a
    // request: its one connection has a request in flight and, seen from
    // between two handlers of the loop, nothing else to wait for.
    ASSERT_TRUE(eventually([&] {
      return server_.on_loop(
          [](sys::LoopContext& loop) { return loop.serving == 1 && loop.requests_in_flight == 1; });
    })) << "the server never waited for the client";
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

// The fault line names the peer as the accepted socket gave it.
TEST_F(ConnectionOverSocket, AFaultyHandlerClosesOnlyItsConnection) {
  Client other(server_.port());
  other.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.read_reply().body, "hello");

  std::string got = exchange(server_.port(), "GET /panic HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(got, "");
  std::string bad = exchange(server_.port(), "GET /badstatus HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bad, "");
  std::vector<std::string> lines = log_.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("http: panic serving 127.0.0.1:")) << lines[0];
  EXPECT_NE(lines[0].find(": handler fault\n"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("invalid status code 42"), std::string::npos) << lines[1];

  other.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(other.read_reply().body, "hello");
}

// Connections that wait to be accepted together are served together: the
// file their requests ask for is looked at once for all of them.
TEST(NewConnections, ThoseAcceptedTogetherShareOneLookAtTheFile) {
  testing_support::FileTree tree;
  tree.write("page.html", "<p>shared</p>\n");
  app::RootHandler root(tree.root());
  TestServer server(root.handler, 1);
  // Connected and sent on the loop's own thread, so that all of them wait
  // on the listener, their requests in, when the loop next looks at it.
  struct Waiting {
    std::vector<std::unique_ptr<Client>> clients;
    std::uint64_t ticks_before = 0;
  };
  Waiting waiting = server.on_loop([&](sys::LoopContext& loop) {
    Waiting w;
    w.ticks_before = loop.arrival_stamp();
    for (int i = 0; i < 4; ++i) {
      w.clients.push_back(std::make_unique<Client>(server.port()));
      w.clients.back()->send("GET /page.html HTTP/1.0\r\n\r\n");
    }
    return w;
  });
  for (const auto& client : waiting.clients) {
    const testing_support::Reply reply = client->read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<p>shared</p>\n");
  }
  // The loop's arrival clock ticks once per look begun.
  const std::uint64_t looks =
      server.on_loop([](sys::LoopContext& loop) { return loop.arrival_stamp(); }) - waiting.ticks_before;
  EXPECT_EQ(looks, 1u);
}

}  // namespace
