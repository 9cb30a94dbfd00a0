// The connection loop, the body reader and the response writer over the
// in-memory transport: what needs no socket (pipelining, draining,
// 100 Continue, refusals, file bodies), with the peer's bytes scripted.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_reader.h"
#include "support/memory_connection.h"

namespace http {
namespace {

using testing_support::MemoryConnection;

// A file of the size whose bytes spell out their own offsets, as an open
// descriptor (no file system needed).
class OffsetFile {
 public:
  explicit OffsetFile(std::size_t size) : fd_(::memfd_create("body", MFD_CLOEXEC)) {
    for (std::size_t i = 0; content_.size() < size; i += 8) {
      char word[16];
      std::snprintf(word, sizeof word, "%07zu ", i);
      content_ += word;
    }
    content_.resize(size);
    EXPECT_EQ(::pwrite(fd_, content_.data(), content_.size(), 0), static_cast<ssize_t>(size));
  }
  ~OffsetFile() { ::close(fd_); }
  int fd() const { return fd_; }
  const std::string& content() const { return content_; }
  void truncate(off_t size) { EXPECT_EQ(::ftruncate(fd_, size), 0); }

 private:
  int fd_;
  std::string content_;
};

// Replies with the path; /read reads the body first, /ignore leaves it.
asio::awaitable<void> echo_handler(ResponseWriter& w, Request& req) {
  w.header().set("Date", "D");  // a fixed date: replies compare byte for byte
  std::string reply = req.path;
  if (req.path == "/read") {
    char buf[64];
    std::size_t total = 0;
    for (;;) {
      const BodyRead r = co_await req.body->read(buf, sizeof buf);
      total += r.n;
      if (r.end || r.ec) break;
    }
    reply = "read " + std::to_string(total);
  }
  co_await w.write(reply);
}

std::string reply_of(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(MemoryConnection, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  MemoryConnection c(echo_handler);
  EXPECT_EQ(c.exchange("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"),
            reply_of("/a") + reply_of("/b"));
  EXPECT_FALSE(c.pipe().closed());
  // A request split over arrivals is put together.
  EXPECT_EQ(c.exchange("GET /c HT"), "");
  EXPECT_EQ(c.exchange("TP/1.1\r\nHost: h\r\n\r\n"), reply_of("/c"));
  EXPECT_EQ(c.close_input(), "");
  EXPECT_TRUE(c.pipe().closed());
}

TEST(MemoryConnection, UnreadBodyIsDrainedBeforeTheReply) {
  MemoryConnection c(echo_handler);
  // The reply waits for the body the handler left, so that the body is not
  // read as the next request.
  EXPECT_EQ(c.exchange("POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12345"), "");
  EXPECT_EQ(c.exchange("67890GET /next HTTP/1.1\r\nHost: h\r\n\r\n"),
            reply_of("/ignore") + reply_of("/next"));
  EXPECT_FALSE(c.pipe().closed());
}

TEST(MemoryConnection, ChunkedBodyTooLongToDrainClosesSlowly) {
  MemoryConnection c(echo_handler);
  std::string chunk = "40000\r\n" + std::string(0x40000, 'x') + "\r\n";
  std::string out =
      c.exchange("POST /ignore HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk + chunk);
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 7\r\nConnection: close\r\n\r\n/ignore");
  // The server reads on looking for the end; the peer closing ends that,
  // and the connection closes half, then whole after a while.
  EXPECT_FALSE(c.pipe().output_shut());
  EXPECT_EQ(c.close_input(), "");
  EXPECT_EQ(c.pipe().ending(), (std::vector<std::string>{"shut down", "pause 500ms", "close"}));
}

TEST(MemoryConnection, ContinueIsSentOnTheFirstReadOnly) {
  MemoryConnection c(echo_handler);
  // The handler reads: the client hears 100 Continue before it sends the body.
  EXPECT_EQ(c.exchange("POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"),
            "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(c.exchange("abcd"), reply_of("read 4"));
  EXPECT_FALSE(c.pipe().closed());
}

TEST(MemoryConnection, ContinueIsNotSentForABodyTheHandlerIgnores) {
  MemoryConnection c(echo_handler);
  // The reply says close; the server then reads the body the client may
  // still send, and closes once it ends.
  EXPECT_EQ(
      c.exchange("POST /ignore HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"),
      "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 7\r\nConnection: close\r\n\r\n/ignore");
  EXPECT_FALSE(c.pipe().closed());
  EXPECT_EQ(c.exchange("abcd"), "");
  EXPECT_TRUE(c.pipe().closed());
}

TEST(MemoryConnection, RefusalIsWrittenRawAndEndsTheConnection) {
  MemoryConnection c(echo_handler);
  EXPECT_EQ(c.exchange("GET / HTTP/1.1\r\n\r\nGET /never HTTP/1.1\r\nHost: h\r\n\r\n"),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host header");
  EXPECT_TRUE(c.pipe().closed());
}

// The storage a region's file is said to live on: read on the loop from
// memory, read without waiting from local storage, or read on a blocking
// thread and sent from memory when it may wait (in pieces past 128 KiB).
constexpr sys::StorageKind kStorageKinds[] = {sys::StorageKind::in_memory, sys::StorageKind::local,
                                              sys::StorageKind::may_wait};

TEST(MemoryConnection, FileRegionsOfEverySizeArriveWhole) {
  // Copied behind the head, copied through a heap buffer, or sent from the file.
  for (sys::StorageKind kind : kStorageKinds) {
    for (std::size_t size : {100u, 3000u, 10000u, 100000u, 300000u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, storage kind " + std::to_string(static_cast<int>(kind)));
      OffsetFile file(size);
      const sys::FileStorage storage{sys::device_queue(1), kind};
      MemoryConnection c([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.header().set("Content-Length", std::to_string(size));
        w.header().set("Date", "D");
        co_await w.write_body(
            OnePiece(BodyPiece::region(file.fd(), 0, static_cast<std::int64_t>(size), storage)));
      });
      const std::string out = c.exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nDate: D\r\n\r\n" +
                         file.content());
      EXPECT_FALSE(c.pipe().closed());
    }
  }
}

TEST(MemoryConnection, FileShorterThanDeclaredEndsTheConnection) {
  for (sys::StorageKind kind : kStorageKinds) {
    for (std::size_t size : {100u, 100000u}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, storage kind " + std::to_string(static_cast<int>(kind)));
      OffsetFile file(size);
      file.truncate(static_cast<off_t>(size / 2));
      const sys::FileStorage storage{sys::device_queue(1), kind};
      MemoryConnection c([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
        w.header().set("Content-Length", std::to_string(size));
        w.header().set("Date", "D");
        const WriteResult r = co_await w.write_body(
            OnePiece(BodyPiece::region(file.fd(), 0, static_cast<std::int64_t>(size), storage)));
        EXPECT_EQ(r.n, static_cast<std::int64_t>(size / 2));
      });
      const std::string out = c.exchange("GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
      EXPECT_TRUE(out.ends_with("\r\n\r\n" + file.content().substr(0, size / 2)));
      EXPECT_TRUE(c.pipe().closed());
    }
  }
}

TEST(MemoryConnection, RegionsOfAnOpenLengthReplyAreChunked) {
  OffsetFile file(5000);
  MemoryConnection c([&](ResponseWriter& w, Request&) -> asio::awaitable<void> {
    w.header().set("Date", "D");
    co_await w.write_body(OnePiece(BodyPiece::region(file.fd(), 0, 5000)));
  });
  const std::string out = c.exchange("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + file.content() +
                     "\r\n0\r\n\r\n");
}

}  // namespace
}  // namespace http
