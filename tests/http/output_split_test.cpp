// Every reply reaches the client whole, however little the socket takes at
// a time. Each exchange below runs once with an output that takes anything
// (the reference), then again with an output that takes k bytes and then
// would block until the peer reads, for every k up to the length of what
// the server sends (a dense sample for long replies). Each run must send
// the reference's bytes, in the same exchanges, and leave the connection as
// the reference did: kept, closed, or closed slowly.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http/body_reader.h"
#include "support/memory_connection.h"
#include "sys/log_sink.h"

namespace http {
namespace {

using testing_support::MemoryConnection;

// A file whose bytes spell out their own offsets, as an open descriptor.
class OffsetFile {
 public:
  explicit OffsetFile(std::size_t size) : fd_(::memfd_create("body", MFD_CLOEXEC)) {
    for (std::size_t i = 0; content_.size() < size; i += 8) {
      char word[16];
      std::snprintf(word, sizeof word, "%07zu ", i);
      content_ += word;
    }
    content_.resize(size);
    EXPECT_EQ(::pwrite(fd_, content_.data(), size, 0), static_cast<ssize_t>(size));
  }
  ~OffsetFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string content_;
};

const OffsetFile& file() {
  static const OffsetFile f(60000);
  return f;
}

// A body of pieces as a multipart reply lays it out: framing, region,
// framing, region, closing.
class Parts final : public BodyPieces {
 public:
  std::size_t count() const override { return 5; }
  BodyPiece piece(std::size_t i, std::string& scratch) const override {
    switch (i) {
      case 0: return {"--b\r\nContent-Range: bytes 10-99/60000\r\n\r\n"};
      case 1: return BodyPiece::region(file().fd(), 10, 90);
      case 2: scratch = "\r\n--b\r\nContent-Range: bytes 20000-49999/60000\r\n\r\n"; return {scratch};
      case 3: return BodyPiece::region(file().fd(), 20000, 30000);
      default: return {"\r\n--b--\r\n"};
    }
  }
};

// A body whose third piece cannot be made: the handler fails with a file
// region queued behind it.
class FailingParts final : public BodyPieces {
 public:
  std::size_t count() const override { return 3; }
  BodyPiece piece(std::size_t i, std::string&) const override {
    if (i == 0) return {"first;"};
    if (i == 1) return BodyPiece::region(file().fd(), 0, 100);
    throw std::runtime_error("no third piece");
  }
};

// The handler: the path says what the reply is made of.
asio::awaitable<void> handler(ResponseWriter& w, Request& req) {
  w.header().set("Date", "D");  // replies compare byte for byte
  w.header().set("Content-Type", "text/plain");
  const std::string& p = req.path;
  if (p == "/small") {
    co_await w.write("hello");
  } else if (p == "/big") {
    // Writes of every kind: into the reply buffer, across it, past it.
    co_await w.write(std::string(1000, 'a'));
    co_await w.write(std::string(3000, 'b'));
    co_await w.write(std::string(9000, 'c'));
    co_await w.write("end");
  } else if (p == "/listing") {
    for (int i = 0; i < 400; ++i) {
      const std::string line =
          "<a href=\"entry-" + std::to_string(i) + "\">entry-" + std::to_string(i) + "</a>\n";
      if (!w.write_buffered(line)) co_await w.write(line);
    }
  } else if (p == "/region") {
    w.set_content_length(50000);
    co_await w.write_body(OnePiece(BodyPiece::region(file().fd(), 5000, 50000)));
  } else if (p == "/region-that-may-wait") {
    // Read on a blocking thread, a piece at a time, and sent from memory.
    const sys::FileStorage storage{sys::device_queue(1), sys::StorageKind::may_wait};
    w.set_content_length(50000 + 300);
    co_await w.write_body(OnePiece(BodyPiece::region(file().fd(), 5000, 50000, storage)));
    co_await w.write_body(OnePiece(BodyPiece::region(file().fd(), 100, 300, storage)));
  } else if (p == "/multipart") {
    const Parts parts;
    w.set_content_length(body_length(parts));
    co_await w.write_body(parts);
  } else if (p == "/read") {
    std::size_t total = 0;
    char buf[100];
    for (;;) {
      const BodyRead r = co_await req.body->read(buf, sizeof buf);
      total += r.n;
      if (r.end || r.ec) break;
    }
    co_await w.write("read " + std::to_string(total));
  } else if (p == "/fault-in-pieces") {
    w.set_content_length(1000);
    co_await w.write_body(FailingParts());
  } else if (p == "/fault") {
    co_await w.write(std::string(3000, 'f'));
    throw std::runtime_error("handler fault");
  } else {
    co_await w.write("ignored the body");
  }
}

// What one run of an exchange came to.
struct Outcome {
  std::vector<std::string> replies;  // what the server sent after each send
  bool closed = false;
  bool shut = false;
  std::vector<std::string> ending;
  std::size_t size() const {
    std::size_t n = 0;
    for (const std::string& r : replies) n += r.size();
    return n;
  }
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{";
  for (const std::string& r : o.replies) os << r.size() << " bytes: [" << r.substr(0, 200) << "...], ";
  os << (o.closed ? "closed" : "open") << (o.shut ? ", shut" : "") << "}";
  return os;
}

// The fault's log lines, kept from the test's output and counted.
int faults_logged = 0;
void count_fault(std::string_view line) {
  if (line.starts_with("http: panic serving ")) ++faults_logged;
}

// Runs the sends one after another on a new connection whose output takes
// at most `limit` bytes until read (0: any number). An empty send is the
// peer closing its sending side.
Outcome run(const std::vector<std::string>& sends, std::size_t limit) {
  MemoryConnection c(handler);
  if (limit > 0) c.pipe().limit_output(limit);
  Outcome o;
  for (const std::string& s : sends) o.replies.push_back(s.empty() ? c.close_input() : c.exchange(s));
  o.closed = c.pipe().closed();
  o.shut = c.pipe().output_shut();
  o.ending = c.pipe().ending();
  return o;
}

// Every k from 1 to 400, then steps of a quarter or so up to all.
std::vector<std::size_t> splits(std::size_t total) {
  std::vector<std::size_t> out;
  for (std::size_t k = 1; k <= total && k <= 400; ++k) out.push_back(k);
  for (std::size_t k = 401; k < total; k = k * 5 / 4 + 13) out.push_back(k);
  out.push_back(total);
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> sends;
  // What the reference run must show besides being matched at every split.
  std::function<void(const Outcome&)> check;
};

std::string get(std::string_view path, std::string_view rest = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n" + std::string(rest) + "\r\n";
}

bool kept(const Outcome& o) { return !o.closed && !o.shut; }

TEST(OutputSplit, EveryExchangeEndsTheSameAtEverySplit) {
  const sys::LogSink previous = sys::set_log_sink(&count_fault);
  const std::string small_reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello";
  const Case cases[] = {
      {"keep-alive, then the next request",
       {get("/big"), get("/small")},
       [&](const Outcome& o) {
         EXPECT_TRUE(o.replies[0].ends_with("end\r\n0\r\n\r\n"));
         EXPECT_EQ(o.replies[1], small_reply);
         EXPECT_TRUE(kept(o));
       }},
      {"pipelined requests",
       {get("/small") + get("/big") + get("/region") + get("/small")},
       [&](const Outcome& o) {
         EXPECT_TRUE(o.replies[0].starts_with(small_reply));
         EXPECT_TRUE(o.replies[0].ends_with(small_reply));
         EXPECT_TRUE(kept(o));
       }},
      {"close after the reply",
       {get("/big", "Connection: close\r\n")},
       [](const Outcome& o) {
         EXPECT_TRUE(o.replies[0].ends_with("end\r\n0\r\n\r\n"));
         EXPECT_EQ(o.ending, (std::vector<std::string>{"close"}));
       }},
      {"an HTTP/1.0 body delimited by the close",
       {"GET /big HTTP/1.0\r\n\r\n"},
       [](const Outcome& o) {
         EXPECT_TRUE(o.replies[0].ends_with(std::string(9000, 'c') + "end"));
         EXPECT_EQ(o.replies[0].find("Content-Length"), std::string::npos);
         EXPECT_TRUE(o.closed);
       }},
      {"a chunked listing",
       {get("/listing"), get("/small")},
       [&](const Outcome& o) {
         EXPECT_TRUE(o.replies[0].ends_with("entry-399</a>\n\r\n0\r\n\r\n"));
         EXPECT_EQ(o.replies[1], small_reply);
       }},
      {"a multipart reply",
       {get("/multipart"), get("/small")},
       [&](const Outcome& o) {
         EXPECT_TRUE(o.replies[0].ends_with("\r\n--b--\r\n"));
         EXPECT_EQ(o.replies[1], small_reply);
       }},
      {"a file region sent from the file",
       {get("/region"), get("/small")},
       [&](const Outcome& o) {
         EXPECT_NE(o.replies[0].find("Content-Length: 50000\r\n"), std::string::npos);
         EXPECT_EQ(o.replies[1], small_reply);
       }},
      {"file regions on storage that may wait, read on a blocking thread",
       {get("/region-that-may-wait"), get("/small")},
       [&](const Outcome& o) {
         EXPECT_NE(o.replies[0].find("Content-Length: 50300\r\n"), std::string::npos);
         EXPECT_TRUE(o.replies[0].ends_with("0000384 0000392 "));
         EXPECT_EQ(o.replies[1], small_reply);
       }},
      {"100 Continue, then the body",
       {"POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", "0123456789",
        get("/small")},
       [&](const Outcome& o) {
         EXPECT_EQ(o.replies[0], "HTTP/1.1 100 Continue\r\n\r\n");
         EXPECT_TRUE(o.replies[1].ends_with("read 10"));
         EXPECT_EQ(o.replies[2], small_reply);
       }},
      {"417",
       {get("/small", "Expect: something\r\n") + get("/small")},
       [](const Outcome& o) {
         EXPECT_TRUE(o.replies[0].starts_with("HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n"));
         EXPECT_TRUE(o.closed);
       }},
      {"a refusal: no Host",
       {"GET /small HTTP/1.1\r\n\r\n"},
       [](const Outcome& o) {
         EXPECT_TRUE(o.replies[0].starts_with("HTTP/1.1 400 Bad Request: missing required Host header\r\n"));
         EXPECT_TRUE(o.closed);
       }},
      {"a refusal: an unsupported version",
       {"GET /small HTTP/2.0\r\nHost: h\r\n\r\n"},
       [](const Outcome& o) { EXPECT_TRUE(o.replies[0].starts_with("HTTP/1.1 505 ")); }},
      {"a refusal: an unsupported transfer coding",
       {"POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"},
       [](const Outcome& o) { EXPECT_TRUE(o.replies[0].starts_with("HTTP/1.1 501 ")); }},
      {"a refusal: a head over the budget, closed slowly",
       {"GET /small HTTP/1.1\r\nHost: h\r\nX: " + std::string(1100000, 'x')},
       [](const Outcome& o) {
         EXPECT_TRUE(o.replies[0].starts_with("HTTP/1.1 431 "));
         EXPECT_EQ(o.ending, (std::vector<std::string>{"shut down", "pause 500ms", "close"}));
       }},
      {"a handler fault",
       {get("/fault"), get("/small")},
       [](const Outcome& o) {
         EXPECT_TRUE(o.replies[0].starts_with("HTTP/1.1 200 OK\r\n"));
         EXPECT_EQ(o.replies[1], "");
         EXPECT_TRUE(o.closed);
         EXPECT_EQ(faults_logged, 1);
       }},
      {"a handler fault behind a queued file region: only what was copied goes out",
       {get("/fault-in-pieces")},
       [](const Outcome& o) {
         EXPECT_NE(o.replies[0].find("Content-Length: 1000\r\n"), std::string::npos);
         EXPECT_TRUE(o.replies[0].ends_with("\r\n\r\nfirst;")) << o.replies[0];
         EXPECT_TRUE(o.closed);
       }},
      {"a body cut short by the end of the input: closed at once, nothing can follow it",
       {"POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n01234", ""},
       [](const Outcome& o) {
         EXPECT_EQ(o.replies[0], "");
         EXPECT_TRUE(o.replies[1].ends_with("Connection: close\r\n\r\nread 5"));
         EXPECT_EQ(o.ending, (std::vector<std::string>{"close"}));
       }},
      {"a malformed chunked body: closed slowly, its bytes may still come",
       {"POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\nzz\r\n"},
       [](const Outcome& o) {
         EXPECT_TRUE(o.replies[0].ends_with("Connection: close\r\n\r\nread 5"));
         EXPECT_EQ(o.ending, (std::vector<std::string>{"shut down", "pause 500ms", "close"}));
       }},
      {"a body too large to drain: the lingering close",
       {"POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'x')},
       [](const Outcome& o) {
         EXPECT_NE(o.replies[0].find("Connection: close\r\n"), std::string::npos);
         EXPECT_TRUE(o.replies[0].ends_with("ignored the body"));
         EXPECT_EQ(o.ending, (std::vector<std::string>{"shut down", "pause 500ms", "close"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults_logged = 0;
    const Outcome reference = run(c.sends, 0);
    ASSERT_EQ(reference.replies.size(), c.sends.size());
    c.check(reference);
    for (std::size_t k : splits(reference.size())) {
      SCOPED_TRACE("the peer takes " + std::to_string(k) + " bytes at a time");
      const Outcome split = run(c.sends, k);
      EXPECT_EQ(split, reference);
      if (split != reference) break;  // one k tells; the rest would repeat it
    }
  }
  sys::set_log_sink(previous);
}

}  // namespace
}  // namespace http
