// Content delivery over the in-memory stream: whole files, byte ranges,
// multipart replies, conditional requests, content types and odd files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "integration/file_requests.h"
#include "support/file_tree.h"
#include "support/memory_connection.h"
#include "support/reply.h"

using fileserver_testing::header_count;
using fileserver_testing::offset_bytes;
using testing_support::Reply;

namespace {

constexpr std::int64_t kFileTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kFileDate = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kTextType = "text/plain; charset=utf-8";

class ContentDelivery : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test may add or change files without
  // affecting another one. The time is set after the write, because writing would move it to the
  // present.
  void SetUp() override {
    content = offset_bytes(1000);
    tree.write("data.txt", content);
    tree.set_mtime("data.txt", kFileTime);
    server = std::make_unique<fileserver_testing::FileServer>(tree.root());
  }
  testing_support::Reply request(std::string_view method, std::string_view target,
                                 std::string_view extra = {}, bool no_body = false) {
    return server->request(method, target, extra, no_body);
  }

  testing_support::FileTree tree;
  std::string content;
  // Declared after tree, so it is destroyed first and the server is gone before the directory it
  // serves.
  std::unique_ptr<fileserver_testing::FileServer> server;
};

TEST_F(ContentDelivery, RangesOfAThousandByteFile) {
  struct Case {
    std::string range;  // the Range value; empty for none
    int status;
    std::string content_range;  // empty: no Content-Range
    std::string body;
  };
  const std::string whole = content;
  // The two error texts separate a Range value that cannot be parsed from one that parses but
  // selects nothing in the file.
  const std::string invalid = "invalid range\n";
  const std::string no_overlap = "invalid range: failed to overlap\n";
  // Ends are inclusive and are cut to the file: 990-2000 yields bytes 990-999, and a suffix of
  // 5000 yields all 1000. A range starting at or past the end is dropped if another one remains,
  // so "1000-,0-9" becomes a plain single-range reply, and it gives 416 if none remains. An empty
  // list counts as no Range at all. In "0-599,500-999" the ranges add up to 600 + 500 = 1100
  // bytes, more than the file, so the whole file is sent with 200.
  const std::vector<Case> cases = {
      {"", 200, "", whole},
      {"bytes=0-99", 206, "bytes 0-99/1000", content.substr(0, 100)},
      {"bytes=-100", 206, "bytes 900-999/1000", content.substr(900)},
      {"bytes=900-", 206, "bytes 900-999/1000", content.substr(900)},
      {"bytes=990-2000", 206, "bytes 990-999/1000", "X990XXXXXX"},
      {"bytes=-5000", 206, "bytes 0-999/1000", whole},
      {"bytes=1000-", 416, "bytes */1000", no_overlap},
      {"bytes=-0", 416, "bytes */1000", no_overlap},
      {"bytes=1000-,0-9", 206, "bytes 0-9/1000", "X000XXXXXX"},
      {"bytes=5-1", 416, "", invalid},
      {"bytes=abc", 416, "", invalid},
      {"bytes=1-2-3", 416, "", invalid},
      {"items=0-1", 416, "", invalid},
      {"Bytes=0-1", 416, "", invalid},
      {"bytes=0-9,x", 416, "", invalid},
      {"bytes=", 200, "", whole},
      {"bytes= , ,", 200, "", whole},
      {"bytes=+5-9", 206, "bytes 5-9/1000", "XXXXX"},
      {"bytes=10-13", 206, "bytes 10-13/1000", "X010"},
      {"bytes=0-599,500-999", 200, "", whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    // The header line carries its own line end, since request() adds only the blank line that
    // closes the head.
    const std::string extra = c.range.empty() ? "" : "Range: " + c.range + "\r\n";
    const Reply r = request("GET", "/data.txt", extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // For a 416 this counts the error text, for example 14 bytes for "invalid range\n", not the
    // file.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.header("Content-Type"), kTextType);
    EXPECT_EQ(r.header("Last-Modified"), kFileDate);
    // An absent header is expected to read as an empty string in the next check, so only the count
    // proves that it is missing and not sent empty.
    EXPECT_EQ(header_count(r, "Content-Range"), c.content_range.empty() ? 0u : 1u);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    // An error reply describes its message and not the file, so it must not offer ranges.
    if (c.status == 416) {
      EXPECT_EQ(header_count(r, "Accept-Ranges"), 0u);
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    } else {
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    }
  }
}

// The body of a multipart reply for parts of data.txt, with boundary b.
std::string multipart_body(const std::string& b, const std::string& content,
                           const std::vector<std::pair<int, int>>& parts) {
  std::string out;
  bool first = true;
  for (const auto& [from, to] : parts) {
    // The line break before a delimiter belongs to the delimiter, not to the preceding data, so
    // the first part goes without it.
    out += (first ? "--" : "\r\n--") + b + "\r\n";
    out += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/1000\r\n";
    out += std::string("Content-Type: ") + kTextType + "\r\n\r\n";
    // Both ends are inclusive, hence the + 1: the pair {0, 99} takes 100 bytes.
    out += content.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1));
    first = false;
  }
  out += "\r\n--" + b + "--\r\n";
  return out;
}

// The boundary of a multipart Content-Type, checked to be 60 lowercase hex digits.
std::string boundary_of(const std::string& content_type) {
  const std::string prefix = "multipart/byteranges; boundary=";
  EXPECT_EQ(content_type.substr(0, prefix.size()), prefix);
  // The checks above and below do not stop the function, so a type shorter than the prefix gets
  // here too. The min keeps substr from throwing and leaves an empty boundary, which then fails
  // the size check.
  std::string b = content_type.substr(std::min(prefix.size(), content_type.size()));
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
  return b;
}

TEST_F(ContentDelivery, MultipartRepliesCarryEveryPartExactly) {
  struct Case {
    std::string range;
    std::vector<std::pair<int, int>> parts;
    std::string length;  // expected Content-Length
  };
  // Ranges are answered in the order asked, and repeated ones are neither merged nor dropped. The
  // length 551 follows from a 60-digit boundary: the first part takes 64 + 32 + 43 + 100 = 239
  // bytes (delimiter, Content-Range, Content-Type with blank line, data), the second 66 + 35 + 43
  // + 100 = 244, and the closing delimiter 68.
  const std::vector<Case> cases = {
      {"bytes=0-99,200-299", {{0, 99}, {200, 299}}, "551"},
      {"bytes=0-0,0-0", {{0, 0}, {0, 0}}, "348"},
      {"bytes=990-,-10,5-9", {{990, 999}, {990, 999}, {5, 9}}, ""},
      {"bytes=0-499,500-999", {{0, 499}, {500, 999}}, ""},  // exactly the size: kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply r = request("GET", "/data.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, 206);
    // The boundary changes with each reply, so it is read from the header first and the expected
    // body is built around it.
    const std::string b = boundary_of(r.header("Content-Type"));
    EXPECT_EQ(r.body, multipart_body(b, content, c.parts));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    if (!c.length.empty()) {
      EXPECT_EQ(r.header("Content-Length"), c.length);
    }
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Last-Modified"), kFileDate);
    // In a multipart reply the ranges stand in the parts, so the reply's own head must carry none.
    EXPECT_EQ(header_count(r, "Content-Range"), 0u);
  }
}

TEST_F(ContentDelivery, EachMultipartReplyDrawsANewBoundary) {
  const Reply a = request("GET", "/data.txt", "Range: bytes=0-1,5-6\r\n");
  const Reply b = request("GET", "/data.txt", "Range: bytes=0-1,5-6\r\n");
  EXPECT_NE(boundary_of(a.header("Content-Type")), boundary_of(b.header("Content-Type")));
}

TEST_F(ContentDelivery, ConditionalHeaders) {
  struct Case {
    std::string method;
    std::string headers;
    int status;
  };
  // The three dates lie one second apart around the file's time, which pins both comparisons at
  // equality: the same second counts as unmodified, so If-Modified-Since gives 304 and
  // If-Unmodified-Since gives 200.
  const std::string same = std::string(kFileDate);
  const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
  const std::string later = "Sun, 06 Nov 1994 08:49:38 GMT";
  // If-None-Match takes precedence: the later date would give 304 alone, but next to a tag that
  // does not match it is ignored and the file is sent. A matching If-None-Match is 304 for GET and
  // HEAD but 412 for PUT. In If-Match an unquoted tag ends the parsing, so the star after x is not
  // reached, while after "x" in quotes it is. Dates are accepted in all three HTTP forms, an
  // unreadable date is ignored, and If-Modified-Since has no effect on POST.
  const std::vector<Case> cases = {
      {"GET", "If-None-Match: *\r\n", 304},
      {"HEAD", "If-None-Match: *\r\n", 304},
      {"PUT", "If-None-Match: *\r\n", 412},
      {"GET", "If-None-Match: \"x\"\r\nIf-Modified-Since: " + later + "\r\n", 200},
      {"GET", "If-Match: \"x\"\r\n", 412},
      {"GET", "If-Match: *\r\n", 200},
      {"GET", "If-Match: \"x\", *\r\n", 200},
      {"GET", "If-Match: x, *\r\n", 412},
      {"GET", "If-Unmodified-Since: " + earlier + "\r\n", 412},
      {"GET", "If-Unmodified-Since: " + same + "\r\n", 200},
      {"DELETE", "If-Unmodified-Since: " + earlier + "\r\n", 412},
      {"GET", "If-Unmodified-Since: yesterday\r\n", 200},
      {"GET", "If-Modified-Since: " + same + "\r\n", 304},
      {"HEAD", "If-Modified-Since: " + same + "\r\n", 304},
      {"GET", "If-Modified-Since: " + later + "\r\n", 304},
      {"POST", "If-Modified-Since: " + same + "\r\n", 200},
      {"GET", "If-Modified-Since: " + earlier + "\r\n", 200},
      {"GET", "If-Modified-Since: Sunday, 06-Nov-94 08:49:37 UTC\r\n", 304},
      {"GET", "If-Modified-Since: Sun Nov  6 08:49:37 1994\r\n", 304},
      {"GET", "If-Modified-Since: not a date\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers);
    // Neither a 304 nor a reply to HEAD has a body to wait for, so only the head is read.
    const bool no_body = c.status == 304 || c.method == "HEAD";
    const Reply r = request(c.method, "/data.txt", c.headers, no_body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Last-Modified"), kFileDate);
    if (c.status == 200) {
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.header("Content-Length"), "1000");
      if (c.method != "HEAD") {
        EXPECT_EQ(r.body, content);
      }
    } else {
      // Replies of 304 and 412 carry Last-Modified but no headers about a body, and the 412 has an
      // empty one.
      EXPECT_EQ(header_count(r, "Accept-Ranges"), 0u);
      EXPECT_EQ(header_count(r, "Content-Type"), 0u);
      EXPECT_EQ(r.body, "");
    }
  }
}

TEST_F(ContentDelivery, IfRangeKeepsTheRangeOnlyForTheFileSecond) {
  struct Case {
    std::string if_range;
    int status;
  };
  // The date must equal the file's second. One second later gives the whole file, although the
  // file has not changed since then. Entity tags, strong or weak, and unreadable values also drop
  // the Range and do not cause an error.
  const std::vector<Case> cases = {
      {kFileDate, 206}, {"Sun, 06 Nov 1994 08:49:38 GMT", 200}, {"\"tag\"", 200}, {"W/\"tag\"", 200},
      {"garbage", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_range);
    const Reply r = request("GET", "/data.txt", "Range: bytes=0-99\r\nIf-Range: " + c.if_range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 206 ? content.substr(0, 100) : content);
  }
}

TEST_F(ContentDelivery, FractionOfASecondLaterStillCountsAsNotModified) {
  tree.write("frac.txt", "f");
  // The third argument adds half a second. HTTP dates hold whole seconds, so comparing the full
  // time would make 37.5 newer than 37 and resend the file to a client whose copy is current.
  tree.set_mtime("frac.txt", kFileTime, 500000000);
  const Reply r = request("GET", "/frac.txt", std::string("If-Modified-Since: ") + kFileDate + "\r\n", true);
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.header("Last-Modified"), kFileDate);
}

TEST_F(ContentDelivery, EpochTimeMeansNoValidator) {
  tree.write("epoch.txt", "e");
  // A modification time of zero is treated as unknown: no Last-Modified is sent and date
  // conditions are skipped. The date in 2094 would give 304 for data.txt but must give 200 here.
  tree.set_mtime("epoch.txt", 0);
  const std::vector<std::string> headers = {
      "",
      "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n",
      "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n",
      "If-Modified-Since: Sun, 06 Nov 2094 08:49:37 GMT\r\n",
  };
  for (const std::string& h : headers) {
    SCOPED_TRACE(h);
    const Reply r = request("GET", "/epoch.txt", h);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header_count(r, "Last-Modified"), 0u);
    EXPECT_EQ(r.body, "e");
  }
}

// The head of a reply without its Date line.
std::string head_without_date(const Reply& r) {
  std::string head;
  // Date is left out because two replies made in different seconds would differ in it. The other
  // headers and the status line are kept for the comparison.
  for (const auto& [name, value] : r.headers)
    if (name != "Date") head += name + ": " + value + "\n";
  return r.status_line + "\n" + head;
}

TEST_F(ContentDelivery, HeadIsGetWithoutTheBody) {
  const std::vector<std::string> headers = {
      "",
      "Range: bytes=0-99\r\n",
      "Range: bytes=2000-\r\n",
      "Range: bytes=x\r\n",
  };
  for (const std::string& h : headers) {
    SCOPED_TRACE(h);
    const Reply get = request("GET", "/data.txt", h);
    const auto client = server->connect();
    // Both requests go out at once on one connection. Body bytes wrongly sent after the HEAD reply
    // would be taken for the start of the second reply and break its status and body.
    client->send("HEAD /data.txt HTTP/1.1\r\nHost: t\r\n" + h + "\r\n" +
                 "GET /data.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=10-13\r\n\r\n");
    // The true argument is needed because Content-Length announces a body that does not follow.
    const Reply head = client->read_reply(true);
    EXPECT_EQ(head_without_date(head), head_without_date(get));
    // The next reply follows the head directly: no body bytes came between.
    const Reply next = client->read_reply();
    EXPECT_EQ(next.status, 206);
    EXPECT_EQ(next.body, "X010");
  }
}

TEST_F(ContentDelivery, HeadOfAMultipartReplyAnnouncesTheSameLength) {
  const Reply get = request("GET", "/data.txt", "Range: bytes=0-99,200-299\r\n");
  const auto client = server->connect();
  client->send(
      "HEAD /data.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=0-99,200-299\r\n\r\n"
      "GET /data.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=10-13\r\n\r\n");
  const Reply head = client->read_reply(true);
  EXPECT_EQ(head.status, 206);
  // The heads cannot be compared whole, as each reply has its own boundary. The lengths still
  // agree because a boundary always has 60 digits.
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  // Called for its checks alone; the returned boundary is not needed.
  boundary_of(head.header("Content-Type"));
  // The next reply follows the head directly: no multipart bytes were sent.
  const Reply next = client->read_reply();
  EXPECT_EQ(next.status, 206);
  EXPECT_EQ(next.body, "X010");
}

TEST_F(ContentDelivery, EmptyFile) {
  tree.write("empty.txt", "");
  struct Case {
    std::string range;
    int status;
    std::string content_range;
  };
  // No range can overlap an empty file. Even the suffix form fails, whereas on data.txt a suffix
  // longer than the file is cut to the whole file.
  const std::vector<Case> cases = {
      {"", 200, ""},
      {"bytes=0-", 416, "bytes */0"},
      {"bytes=-5", 416, "bytes */0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply r = request("GET", "/empty.txt", c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Length"), "0");
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.body, "invalid range: failed to overlap\n");
    }
  }
}

TEST_F(ContentDelivery, TypeFromExtensionElseFromTheFirstBytes) {
  struct Case {
    std::string name;
    std::string content;
    std::string type;
  };
  // A known extension wins over the content, so page.html is HTML despite its plain words; names
  // without one are judged by their bytes. In late-binary the two binary bytes sit at offsets 512
  // and 513, just past the part looked at. The strings with a zero byte need an explicit length,
  // since they would otherwise end at it.
  const std::vector<Case> cases = {
      {"page.html", "plain words", "text/html; charset=utf-8"},
      {"README", "<html><body>hi</body></html>", "text/html; charset=utf-8"},
      {"blob", std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
      {"notes", "just some text", kTextType},
      // Only the first 512 bytes are looked at.
      {"late-binary", std::string(512, 'a') + std::string("\x00\x01", 2), kTextType},
      {"nothing", "", kTextType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree.write(c.name, c.content);
    const Reply r = request("GET", "/" + c.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), c.type);
    // Reading the first bytes to find the type must not take them away from the body.
    EXPECT_EQ(r.body, c.content);
  }
}

// Bytes that differ at every offset, so that a region read from the wrong
// place or of the wrong length shows.
std::string varied_bytes(std::size_t size) {
  std::string out(size, '\0');
  // A linear congruential generator with a fixed start, so each run gets the same bytes. The
  // unsigned arithmetic wraps at 2^32 by definition.
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    // Takes the top eight bits, because the low bits of such a generator repeat after short
    // periods.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

TEST_F(ContentDelivery, BodiesOfEverySizeArriveWholeAndInPlace) {
  // Sizes around the reply buffer and around the largest body that is
  // copied instead of sent from the file; a known type and a sniffed one.
  const std::vector<std::size_t> sizes = {2047, 2048, 2049, 5000, 16383, 16384, 16385, 70000};
  for (std::size_t size : sizes) {
    // The first entry spells out its pair type so that the list's element type can be deduced; the
    // second is then converted to it.
    for (const auto& [name, type] : {std::pair<std::string, std::string>{"v.pdf", "application/pdf"},
                                     {"v", "application/octet-stream"}}) {
      SCOPED_TRACE(name + " of " + std::to_string(size) + " bytes");
      const std::string bytes = varied_bytes(size);
      tree.write(name, bytes);
      const std::string target = "/" + name;
      // The range 1 to size - 2 leaves out the first and the last byte. For 2047 bytes it is
      // 1-2045, which is 2045 bytes long, so a region shifted by one or sent whole is noticed.
      const std::string last = std::to_string(size - 2);
      // Pipelined: each reply must end exactly where its length says.
      const auto client = server->connect();
      client->send("GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n" + "GET " + target +
                   " HTTP/1.1\r\nHost: t\r\nRange: bytes=1-" + last + "\r\n\r\n" + "GET " + target +
                   " HTTP/1.1\r\nHost: t\r\nRange: bytes=0-0,-3\r\n\r\n" +
                   "GET /data.txt HTTP/1.1\r\nHost: t\r\n\r\n");
      const Reply whole = client->read_reply();
      EXPECT_EQ(whole.status, 200);
      EXPECT_EQ(whole.header("Content-Type"), type);
      // Compared inside EXPECT_TRUE, so a mismatch does not print up to 70000 binary bytes.
      EXPECT_TRUE(whole.body == bytes);
      const Reply part = client->read_reply();
      EXPECT_EQ(part.status, 206);
      EXPECT_EQ(part.header("Content-Range"), "bytes 1-" + last + "/" + std::to_string(size));
      EXPECT_TRUE(part.body == bytes.substr(1, size - 2));
      const Reply parts = client->read_reply();
      EXPECT_EQ(parts.status, 206);
      EXPECT_EQ(parts.body.size(), std::stoul(parts.header("Content-Length")));
      // Each part's data is followed by the line break that opens the next delimiter. The first
      // part is the file's first byte and the second its last three.
      EXPECT_NE(parts.body.find(bytes.substr(0, 1) + "\r\n"), std::string::npos);
      EXPECT_NE(parts.body.find(bytes.substr(size - 3) + "\r\n"), std::string::npos);
      // The last request reads a different file, and its content is right only if the three
      // replies before it ended at the correct byte.
      EXPECT_EQ(client->read_reply().body, content);
    }
  }
}

// Sets free, after a while, a server stuck opening one of the named pipes
// for reading (such an open waits for a writer), so that the test ends and
// says so: the server's loop runs on the test's thread.
class StuckOpenGuard {
 public:
  explicit StuckOpenGuard(std::vector<std::string> paths)
      : paths_(std::move(paths)), thread_([this] { watch(); }) {}
  ~StuckOpenGuard() { dismiss(); }
  // Ends the guard; whether it had to set the server free.
  bool dismiss() {
    {
      // The flag changes under the mutex so that the watcher cannot miss the wake-up between
      // testing it and going to sleep. The block ends before the join, because the watcher needs
      // the mutex to return from its wait.
      const std::lock_guard lock(mutex_);
      dismissed_ = true;
    }
    changed_.notify_all();
    // An explicit dismiss() is followed by the one in the destructor, and a thread can be joined
    // only once. After the join the watcher has finished, so freed_ can be read without the lock.
    if (thread_.joinable()) thread_.join();
    return freed_;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    // In a normal run the test dismisses the guard within the five seconds and the pipes are never
    // touched.
    if (changed_.wait_for(lock, std::chrono::seconds(5), [this] { return dismissed_; })) return;
    // From then on, every open that waits is set free, until dismissed.
    do {
      // The passes repeat about every 10 ms, since the server may get stuck again on a later open.
      // The lock is held during a pass and given up during the wait, so dismiss() waits for one
      // pass at most.
      for (const std::string& path : paths_) {
        // Opens only where a reader has the pipe open (or waits to).
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) continue;
        // Opening the write end is enough to complete a reader's waiting open, so the writer can
        // be closed at once. The flag stays set and tells the test that help was needed.
        freed_ = true;
        ::close(writer);
      }
    } while (!changed_.wait_for(lock, std::chrono::milliseconds(10), [this] { return dismissed_; }));
  }

  std::vector<std::string> paths_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool dismissed_ = false;
  bool freed_ = false;
  // Must stay the last member: members are initialized in declaration order, and the thread starts
  // at once and uses the paths, the mutex, the condition variable and both flags.
  std::thread thread_;
};

TEST_F(ContentDelivery, NamedPipeNeitherBlocksNorHangs) {
  tree.mkfifo("pipe.txt");
  tree.mkfifo("pipe");
  // Set up before the first request, because a blocked open would hold this very thread and
  // nothing after it would run.
  StuckOpenGuard guard({tree.path("pipe.txt"), tree.path("pipe")});
  // With a known type nothing has to be read: the pipe's status says 0 bytes.
  const Reply typed = request("GET", "/pipe.txt");
  EXPECT_EQ(typed.status, 200);
  EXPECT_EQ(typed.header("Content-Length"), "0");
  EXPECT_EQ(typed.body, "");
  // Sniffing needs a content that can be put back to its start.
  const Reply sniffed = request("GET", "/pipe");
  EXPECT_EQ(sniffed.status, 500);
  EXPECT_EQ(sniffed.body, "seeker can't seek\n");
  // The server's one loop is still free.
  EXPECT_EQ(request("GET", "/data.txt").status, 200);
  // Dismissed by hand and not left to the destructor, so that the result can be checked.
  EXPECT_FALSE(guard.dismiss()) << "the server was stuck opening a named pipe";
  // Nobody is left waiting to read the pipe.
  const int writer = ::open(tree.path("pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // A non-blocking open for writing fails on a pipe that no one has open for reading, so a
  // negative result shows that the server closed its end.
  EXPECT_LT(writer, 0);
  if (writer >= 0) ::close(writer);
}

TEST_F(ContentDelivery, FileThatShrinksWhileSentEndsTheBodyEarly) {
  // Far more than the client takes before it reads, so most of it is still
  // unsent when the file is cut.
  constexpr std::int64_t kSize = 256LL << 20;
  const std::string path = tree.path("shrink.bin");
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Sets the size without writing data, so the 256 MiB are a hole and the file is ready quickly.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  const auto client = server->connect();
  testing_support::MemoryConnection& c = client->connection();
  // Caps the output at 262144 bytes, which stalls the reply after a small part of the 268435456
  // promised.
  c.pipe().limit_output(256 << 10);
  c.pipe().send("GET /shrink.bin HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string out = c.run();
  const Reply head = testing_support::take_reply(out, true);
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(kSize));
  // The head with the full Content-Length is already out, so the server can no longer correct it
  // when the file ends at byte 1000.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  const std::string rest = out + c.read_all();
  EXPECT_LT(static_cast<std::int64_t>(rest.size()), kSize);
  // The promised length cannot be reached, so the connection has to end; a further reply on it
  // would be counted as part of this body.
  EXPECT_TRUE(c.ended());
}

TEST_F(ContentDelivery, SparseFileOverFourGibibytes) {
  constexpr std::int64_t kSize = 5LL << 30;
  // The first two letters lie at 4294967294 and 4294967295, the other two from 4294967296 on. An
  // offset cut to 32 bits would turn the latter into 0 and return the wrong bytes.
  constexpr std::int64_t kEdge = (4LL << 30) - 2;  // "EDGE" straddles 2^32
  const std::string path = tree.path("huge.bin");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kSize), 0);
  ASSERT_EQ(::pwrite(fd, "EDGE", 4, kEdge), 4);
  ASSERT_EQ(::pwrite(fd, "TAIL", 4, kSize - 4), 4);
  ::close(fd);

  struct Case {
    std::string range;
    std::string content_range;
    std::string body;
  };
  // The third range reaches one byte beyond the mark on each side, where the unwritten hole reads
  // as zeros. Its expected body has an explicit length of 6 because it begins with a zero byte.
  const std::vector<Case> cases = {
      {"bytes=-4", "bytes 5368709116-5368709119/5368709120", "TAIL"},
      {"bytes=4294967294-4294967297", "bytes 4294967294-4294967297/5368709120", "EDGE"},
      {"bytes=4294967293-4294967298", "bytes 4294967293-4294967298/5368709120", std::string("\0EDGE\0", 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const Reply r = request("GET", "/huge.bin", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    EXPECT_EQ(r.body, c.body);
  }
  // HEAD checks the full 64-bit length without moving 5 GiB through memory.
  const Reply head = request("HEAD", "/huge.bin");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "5368709120");
}

}  // namespace
