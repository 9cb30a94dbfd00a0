#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "http/guarded_bytes.h"

namespace http {
namespace {

using namespace std::string_literals;
using http_test::GuardedBytes;

constexpr std::size_t npos = std::string_view::npos;

// Parses the way the connection loop does: a complete head up to its end,
// else everything that arrived before the input ended.
std::optional<HeadFailure> parse(std::string_view bytes, Request& out) {
  GuardedBytes guarded(bytes);
  std::size_t end = find_head_end(guarded.view());
  if (end != npos) return parse_request_head(guarded.view().substr(0, end), false, out);
  return parse_request_head(guarded.view(), true, out);
}

// The record's fields that matter to the rest of the server, on one line.
std::string summarize(const Request& r) {
  std::string s = r.method + " " + r.path;
  if (!r.raw_query.empty()) s += " q=" + r.raw_query;
  s += " v=" + std::to_string(r.major) + "." + std::to_string(r.minor);
  s += " cl=" + std::to_string(r.content_length);
  if (r.chunked) s += " chunked";
  if (r.persistence & kCloseFlag) s += " close";
  if (r.persistence & kKeepAliveWish) s += " ka-wish";
  if (r.persistence & kCloseWish) s += " close-wish";
  if (r.persistence & kUntrustedBody) s += " must-close";
  s += " |";
  for (const Field& f : r.header.fields()) s += " " + f.name + "=" + f.value + ";";
  if (r.trailer) {
    s += " trailer:";
    for (const std::string& n : r.trailer->declared_names()) s += " " + n;
  }
  return s;
}

struct AcceptCase {
  const char* comment;
  std::string bytes;
  std::string expect;
};

TEST(ParseRequestHead, AcceptsAndFillsTheRecord) {
  const AcceptCase cases[] = {
      {"plain GET", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "GET /a v=1.1 cl=0 |"},
      {"bare LF line ends", "GET /a HTTP/1.1\nHost: h\n\n", "GET /a v=1.1 cl=0 |"},
      {"HTTP/1.0 without Host is served and closes", "GET / HTTP/1.0\r\n\r\n",
       "GET / v=1.0 cl=0 close close-wish |"},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "GET / v=1.0 cl=0 ka-wish | Connection=Keep-Alive;"},
      {"HTTP/1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       "GET / v=1.0 cl=0 close ka-wish close-wish | Connection=keep-alive, close;"},
      {"HTTP/1.0 close in a second Connection line sets the flag, not the keep-alive wish",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       "GET / v=1.0 cl=0 close ka-wish close-wish | Connection=keep-alive; Connection=close;"},
      {"HTTP/1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "GET / v=1.1 cl=0 close close-wish | Connection=close;"},
      {"HTTP/1.1 close in a later Connection line",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: x\r\nConnection: a,CLOSE\r\n\r\n",
       "GET / v=1.1 cl=0 close close-wish | Connection=x; Connection=a,CLOSE;"},
      {"close only as a whole element", "GET / HTTP/1.1\r\nHost: h\r\nConnection: closed\r\n\r\n",
       "GET / v=1.1 cl=0 | Connection=closed;"},
      {"HTTP/1.2 is a 1.x version", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "GET / v=1.2 cl=0 |"},
      {"empty Host is valid", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET / v=1.1 cl=0 |"},
      {"absolute target wins over Host", "GET http://h:8/x?y HTTP/1.1\r\nHost: other\r\n\r\n",
       "GET /x q=y v=1.1 cl=0 |"},
      {"CONNECT authority needs no Host", "CONNECT h:443 HTTP/1.1\r\n\r\n", "CONNECT  v=1.1 cl=0 |"},
      {"CONNECT authority with a path", "CONNECT h:443/x HTTP/1.1\r\n\r\n", "CONNECT /x v=1.1 cl=0 |"},
      {"CONNECT * names the authority \"*\", not the asterisk form", "CONNECT * HTTP/1.1\r\nHost: h\r\n\r\n",
       "CONNECT  v=1.1 cl=0 |"},
      {"CONNECT with a path target", "CONNECT /a/../b HTTP/1.1\r\nHost: h\r\n\r\n",
       "CONNECT /a/../b v=1.1 cl=0 |"},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS * v=1.1 cl=0 |"},
      {"method case is kept", "get / HTTP/1.1\r\nHost: h\r\n\r\n", "get / v=1.1 cl=0 |"},
      {"field names canonical, Host removed",
       "GET / HTTP/1.1\r\nhost: h\r\nx-FOO-bar: 1\r\nfoo_bar: 2\r\n\r\n",
       "GET / v=1.1 cl=0 | X-Foo-Bar=1; Foo_bar=2;"},
      {"values lose surrounding blanks", "GET / HTTP/1.1\r\nHost: h\r\nX:  \t a b \t \r\n\r\n",
       "GET / v=1.1 cl=0 | X=a b;"},
      {"continuation lines join with one space",
       "GET / HTTP/1.1\r\nHost: h\r\nX: a  \r\n   b  \r\n\tc\r\nY: d\r\n\r\n",
       "GET / v=1.1 cl=0 | X=a b c; Y=d;"},
      {"line with an empty name is skipped", "GET / HTTP/1.1\r\nHost: h\r\n: v\r\n\r\n",
       "GET / v=1.1 cl=0 |"},
      {"repeated names keep order", "GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\nB: 2\r\na: 3\r\n\r\n",
       "GET / v=1.1 cl=0 | A=1; B=2; A=3;"},
      {"Pragma no-cache adds Cache-Control", "GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\n\r\n",
       "GET / v=1.1 cl=0 | Pragma=no-cache; Cache-Control=no-cache;"},
      {"Pragma no-cache keeps an existing Cache-Control",
       "GET / HTTP/1.1\r\nHost: h\r\nPragma: no-cache\r\nCache-Control: max-age=1\r\n\r\n",
       "GET / v=1.1 cl=0 | Pragma=no-cache; Cache-Control=max-age=1;"},
      {"Pragma must be exactly no-cache", "GET / HTTP/1.1\r\nHost: h\r\nPragma: No-Cache\r\n\r\n",
       "GET / v=1.1 cl=0 | Pragma=No-Cache;"},
      {"Content-Length gives a fixed body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n",
       "POST / v=1.1 cl=5 | Content-Length=5;"},
      {"Content-Length with leading zeros", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 007\r\n\r\n",
       "POST / v=1.1 cl=7 | Content-Length=007;"},
      {"largest Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775807\r\n\r\n",
       "POST / v=1.1 cl=9223372036854775807 | Content-Length=9223372036854775807;"},
      {"equal Content-Length lines reduce to one",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nX: y\r\nContent-Length: 5\r\n\r\n",
       "POST / v=1.1 cl=5 | Content-Length=5; X=y;"},
      {"empty Content-Length is removed", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n",
       "POST / v=1.1 cl=0 |"},
      {"chunked body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / v=1.1 cl=-1 chunked |"},
      {"chunked in any case", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n",
       "POST / v=1.1 cl=-1 chunked |"},
      {"chunked with a length drops the length and closes",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / v=1.1 cl=-1 chunked must-close |"},
      {"chunked with announced trailer names",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTrailer: x-a, X-B,\r\n\r\n",
       "POST / v=1.1 cl=-1 chunked | trailer: X-A X-B"},
      {"Trailer without chunking stays a plain field",
       "POST / HTTP/1.1\r\nHost: h\r\nTrailer: Content-Length\r\n\r\n",
       "POST / v=1.1 cl=0 | Trailer=Content-Length;"},
      {"HTTP/1.0 ignores Transfer-Encoding but closes",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
       "POST / v=1.0 cl=2 close close-wish must-close | Content-Length=2;"},
      {"HTTP/1.0 ignores even unknown codings", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
       "POST / v=1.0 cl=0 close close-wish must-close |"},
      {"HEAD with Content-Length 0", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
       "HEAD / v=1.1 cl=0 | Content-Length=0;"},
      {"HEAD declaring a chunked body reads none and closes",
       "HEAD / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "HEAD / v=1.1 cl=0 must-close |"},
      {"the HTTP/2 preface request", "PRI * HTTP/2.0\r\n\r\n",
       "PRI * v=2.0 cl=-1 close close-wish must-close |"},
      {"bytes of 0x80 and above are valid in values", "GET / HTTP/1.1\r\nHost: h\r\nX: \xc3\xa9\r\n\r\n",
       "GET / v=1.1 cl=0 | X=\xc3\xa9;"},
      {"bytes after the head are not part of it", "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /next",
       "GET / v=1.1 cl=0 |"},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.comment);
    Request r;
    std::optional<HeadFailure> failure = parse(c.bytes, r);
    ASSERT_FALSE(failure.has_value()) << failure->detail;
    EXPECT_EQ(summarize(r), c.expect);
  }
}

struct RefuseCase {
  const char* comment;
  std::string bytes;
  int status;
  std::string text = {};
  std::string body = {};
};

constexpr int kNoReply = HeadFailure::kNoReply;
constexpr const char* kCodingBody = "Unsupported transfer encoding";

TEST(ParseRequestHead, RefusesMalformedAndUnsupportedHeads) {
  const std::string te = "Transfer-Encoding: chunked\r\n";
  const RefuseCase cases[] = {
      {"nothing arrived", "", kNoReply},
      {"input ended inside the request line", "GET / HT", 400},
      {"input ended after a whole request line", "GET / HTTP/1.1", 400},
      {"input ended before the empty line", "GET / HTTP/1.1\r\nHost: h\r\n", 400},
      {"empty request line", "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"request line without spaces", "GET\r\n\r\n", 400},
      {"request line with one space", "GET /\r\n\r\n", 400},
      {"two spaces give an empty target", "GET  HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"two spaces before the version", "GET /  HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"empty method", " / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"method with a separator", "GE(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"version HTTP/1.10", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", 400},
      {"version HTTP/1", "GET / HTTP/1\r\nHost: h\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\nHost: h\r\n\r\n", 400},
      {"version with a letter", "GET / HTTP/1.x\r\nHost: h\r\n\r\n", 400},
      {"CR that is not before LF stays in the version", "GET / HTTP/1.1\r\r\nHost: h\r\n\r\n", 400},
      {"bad percent-escape in the target", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"first field line indented", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", 400},
      {"field line without colon", "GET / HTTP/1.1\r\nHost: h\r\nX y\r\n\r\n", 400},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"different Content-Lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"signed Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\n", 400},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n", 400},
      {"hexadecimal Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x5\r\n\r\n", 400},
      {"space inside Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1 2\r\n\r\n", 400},
      {"Content-Length above 2^63-1",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9223372036854775808\r\n\r\n", 400},
      {"HEAD with a body length", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", 400},
      {"HEAD with length 00", "HEAD / HTTP/1.1\r\nHost: h\r\nContent-Length: 00\r\n\r\n", 400},
      {"trailer may not name Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\n" + te + "Trailer: content-length\r\n\r\n", 400},
      {"trailer may not name Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: h\r\n" + te + "Trailer: x, TRANSFER-ENCODING\r\n\r\n", 400},
      {"trailer may not name Trailer", "POST / HTTP/1.1\r\nHost: h\r\n" + te + "Trailer: trailer\r\n\r\n",
       400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501, "",
       kCodingBody},
      {"coding list", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 501, "",
       kCodingBody},
      {"two Transfer-Encoding lines, complete", "POST / HTTP/1.1\r\nHost: h\r\n" + te + te + "\r\n", 501, "",
       kCodingBody},
      {"coding refusal comes before the Host rule", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "", kCodingBody},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505, "unsupported protocol version"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: h\r\n\r\n", 505, "unsupported protocol version"},
      {"PRI with a field is no preface", "PRI * HTTP/2.0\r\nX: 1\r\n\r\n", 505,
       "unsupported protocol version"},
      {"version refusal comes before the Host rule", "GET / HTTP/2.0\r\n\r\n", 505,
       "unsupported protocol version"},
      {"Content-Length rule comes before the version", "GET / HTTP/2.0\r\nContent-Length: x\r\n\r\n", 400},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"Host with a space before the colon is no Host", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400,
       "missing required Host header"},
      {"the same in HTTP/1.0 is a bad name", "GET / HTTP/1.0\r\nHost : h\r\n\r\n", 400,
       "invalid header name"},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "malformed Host header"},
      {"Host with a non-ASCII byte", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", 400,
       "malformed Host header"},
      {"field name with a space", "GET / HTTP/1.1\r\nHost: h\r\nA B: 1\r\n\r\n", 400, "invalid header name"},
      {"field name with a non-ASCII byte", "GET / HTTP/1.1\r\nHost: h\r\n\xc3\xa9: 1\r\n\r\n", 400,
       "invalid header name"},
      {"NUL in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n"s, 400, "invalid header value"},
      {"stray CR in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\r\n\r\n", 400, "invalid header value"},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\x7f\r\n\r\n", 400, "invalid header value"},
  };
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.comment);
    Request r;
    std::optional<HeadFailure> failure = parse(c.bytes, r);
    ASSERT_TRUE(failure.has_value()) << summarize(r);
    EXPECT_EQ(failure->status, c.status) << failure->detail;
    EXPECT_EQ(failure->text, c.text);
    EXPECT_EQ(failure->body, c.body);
    // Only refusals that name their cause come after the head was read and
    // framed, and so escape the 431 rule.
    bool after_framing = !c.text.empty();
    EXPECT_EQ(failure->budget_applies, !after_framing);
  }
}

// The parts of a head that a parser could read past: each cut must still be
// handled inside the input (the guard page catches over-reads).
TEST(ParseRequestHead, EveryCutOfAHeadStaysInsideItsInput) {
  const std::string head =
      "POST http://u@h:8/a%2Fb?q HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\nContent-Length: 3\r\n\r\n";
  for (std::size_t k = 0; k <= head.size(); ++k) {
    SCOPED_TRACE(k);
    Request r;
    std::optional<HeadFailure> failure = parse(head.substr(0, k), r);
    if (k == head.size()) {
      EXPECT_FALSE(failure.has_value());
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->status, k == 0 ? kNoReply : 400);
    }
  }
}

// find_head_end over the whole input, and resumed after every possible cut,
// must agree.
void expect_same_end_when_split(std::string_view bytes) {
  GuardedBytes whole(bytes);
  std::size_t end = find_head_end(whole.view());
  for (std::size_t k = 0; k <= bytes.size(); ++k) {
    SCOPED_TRACE(k);
    GuardedBytes prefix(bytes.substr(0, k));
    std::size_t first = find_head_end(prefix.view());
    if (end != npos && k >= end) {
      EXPECT_EQ(first, end);
    } else {
      EXPECT_EQ(first, npos);
      EXPECT_EQ(find_head_end(whole.view(), k), end);
    }
  }
}

struct EndCase {
  const char* comment;
  std::string bytes;
  std::size_t end;
};

TEST(FindHeadEnd, FindsTheEmptyLineAfterTheRequestLine) {
  const EndCase cases[] = {
      {"CR LF lines", "GET / HTTP/1.1\r\nHost: h\r\n\r\nrest", 27},
      {"LF lines", "GET / HTTP/1.1\nHost: h\n\nrest", 24},
      {"mixed line ends", "GET / HTTP/1.1\r\nHost: h\n\r\n", 26},
      {"no fields", "GET / HTTP/1.0\r\n\r\n", 18},
      {"empty request line is still the request line", "\r\n\r\n", 4},
      {"a lone LF is only a request line", "\n", npos},
      {"a lone CR LF is only a request line", "\r\n", npos},
      {"two CRs are not an empty line", "GET / HTTP/1.1\r\n\r\r\n", npos},
      {"indented blank line is a continuation", "GET / HTTP/1.1\r\nX: a\r\n \r\n", npos},
      {"incomplete", "GET / HTTP/1.1\r\nHost: h\r\n\r", npos},
      {"empty", "", npos},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.comment);
    GuardedBytes guarded(c.bytes);
    EXPECT_EQ(find_head_end(guarded.view()), c.end);
    expect_same_end_when_split(c.bytes);
  }
}

struct LineCase {
  const char* comment;
  std::string buf;
  bool refused;
};

TEST(CheckRequestLine, RefusesABadLineBeforeTheHeadIsComplete) {
  const LineCase cases[] = {
      {"good line, fields still to come", "GET / HTTP/1.1\r\nHost: h", false},
      {"line not complete yet", "GARBAGE", false},
      {"line without spaces", "GARBAGE\r\n", true},
      {"bad version", "GET / HTTP/9\r\nHost", true},
      {"bad target", "GET %zz HTTP/1.1\n", true},
      {"unsupported version is decided later", "GET / HTTP/2.0\r\n", false},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.comment);
    Request scratch;
    GuardedBytes guarded(c.buf);
    std::optional<HeadFailure> failure = check_request_line(guarded.view(), scratch);
    EXPECT_EQ(failure.has_value(), c.refused);
    if (failure) {
      EXPECT_EQ(failure->status, 400);
    }
  }
}

TEST(ParseRequestHead, ReusedRecordKeepsNothingOfThePreviousRequest) {
  Request r;
  ASSERT_FALSE(
      parse("POST http://h/x?q HTTP/1.0\r\nTransfer-Encoding: x\r\nConnection: keep-alive\r\n"
            "Content-Length: 4\r\n\r\n",
            r));
  ASSERT_FALSE(parse("GET /y HTTP/1.1\r\nHost: g\r\n\r\n", r));
  EXPECT_EQ(summarize(r), "GET /y v=1.1 cl=0 |");
}

TEST(ParseHeaderBlock, ParsesTrailerSectionsAndRejectsBadOnes) {
  HeaderMap m;
  ASSERT_TRUE(parse_header_block("x-a: 1\r\nX-B:2\r\n  more\r\n\r\nignored", m));
  EXPECT_EQ(m.get("X-A"), "1");
  EXPECT_EQ(m.get("X-B"), "2 more");
  HeaderMap none;
  EXPECT_TRUE(parse_header_block("\r\n", none));
  EXPECT_TRUE(none.empty());
  HeaderMap bad;
  EXPECT_FALSE(parse_header_block("X: 1\r\n", bad)) << "no ending empty line";
  EXPECT_FALSE(parse_header_block(" X: 1\r\n\r\n", bad));
  EXPECT_FALSE(parse_header_block("X\r\n\r\n", bad));
}

}  // namespace
}  // namespace http
