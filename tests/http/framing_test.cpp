/*
 * Checks how a reply is delimited and what becomes of its connection, without a socket. Each
 * planning row parses a literal request head, puts the handler's fields in a HeaderMap, hands both
 * to plan_framing with the status and the progress of the bodies, and compares the plan in the
 * one-line form that summarize builds. The rows for end_of_exchange combine hand-made plans with
 * what went wrong during the exchange, and those for declared_length cover the reading of
 * Content-Length values.
 */
#include "http/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/request_parser.h"

namespace http {
namespace {

// The plan on one line: body framing, handler fields left out (-), fields
// added (+), then the connection's fate and the body reading.
std::string summarize(const Framing& f) {
  std::string s;
  switch (f.body) {
    case Framing::Body::none: s = "none"; break;
    case Framing::Body::length: s = "length=" + std::to_string(f.length); break;
    case Framing::Body::chunked: s = "chunked"; break;
    case Framing::Body::until_close: s = "until-close"; break;
  }
  // The fragments come in this fixed order, and the expected lines must follow it, since whole
  // strings are compared. An omit bit is an instruction and not a finding: -TE also shows in rows
  // whose handler set no field at all.
  if (f.omit & Framing::omit_content_type) s += " -CT";
  if (f.omit & Framing::omit_content_length) s += " -CL";
  if (f.omit & Framing::omit_transfer_encoding) s += " -TE";
  if (f.omit & Framing::omit_connection) s += " -Conn";
  if (f.add_date) s += " +Date";
  if (f.add_length) s += " +CL";
  if (f.add_connection == Framing::Added::keep_alive) s += " +keep-alive";
  if (f.add_connection == Framing::Added::close) s += " +close";
  s += f.keep ? " keep" : " close";
  if (f.drain) s += " drain";
  if (f.linger) s += " linger";
  // Printed when the flag is false, the reverse of the other flags, so that the usual plan stays
  // short.
  if (!f.look_for_body_end) s += " body-left";
  return s;
}

// One row: the inputs of a plan and the line expected for it. No row depends on an earlier one.
struct Case {
  const char* comment;
  const char* head;  // request head up to the empty line
  int status;
  // The fields the handler set, added in this order. A name may be repeated, as add keeps earlier
  // values.
  std::vector<std::pair<const char*, const char*>> fields;
  // The size of the complete body if it is known when the plan is made; nullopt means its end is
  // still open. An empty body is 0 and not nullopt: for a plain 1.1 GET, 0 gives length=0 and
  // nullopt gives chunked.
  std::optional<std::int64_t> whole_body;
  // Given by hand, because the heads carry no body bytes: kPost11 announces 9 bytes, but whether
  // they are unread, refused or broken is known only from here.
  RequestBody request_body;
  const char* expect;
};

constexpr const char* kGet11 = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
// Without a keep-alive wish a 1.0 connection closes after the reply, so a body of 5 bytes plans
// close here and keep with kGet11.
constexpr const char* kGet10 = "GET / HTTP/1.0\r\n\r\n";
constexpr const char* kKeepAlive10 = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
constexpr const char* kClose11 = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
constexpr const char* kPost11 = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n";
constexpr const char* kHead11 = "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n";
constexpr auto settled = RequestBody::settled;

// Keeping the connection needs a body whose end the client can find. A 1.0 client cannot be sent
// chunks, so an open length plans until-close even when it asked for keep-alive. The request body
// counts too: 9 unread bytes are drained if the connection stays, since they would otherwise be
// read as the next request, but with Connection: close the same request plans no drain and leaves
// them. Once the drain has given up, the plan closes and lingers.
TEST(PlanFraming, DecidesLengthFieldsAndKeepAlive) {
  // A valid declared length beats the known size: with 12 declared and 3 known the plan is
  // length=12, without +CL because the handler's own field goes out. A value such as +4 is no
  // length, so the field is omitted and the open body is chunked. For HEAD the framing is none
  // either way, yet 5 bytes written add a length while 0 bytes add none, as nothing written does
  // not prove that the body of a GET would be empty.
  const Case cases[] = {
      // Body framing.
      {"whole body known: automatic length", kGet11, 200, {}, 5, settled, "length=5 -TE +Date +CL keep"},
      {"empty whole body gets length 0", kGet11, 200, {}, 0, settled, "length=0 -TE +Date +CL keep"},
      {"open length on 1.1 is chunked", kGet11, 200, {}, std::nullopt, settled, "chunked -CL +Date keep"},
      {"open length on 1.0 ends with the connection",
       kGet10,
       200,
       {},
       std::nullopt,
       settled,
       "until-close -TE -Conn +Date close body-left"},
      {"declared length",
       kGet11,
       200,
       {{"Content-Length", "12"}},
       std::nullopt,
       settled,
       "length=12 -TE +Date keep"},
      {"declared length wins over automatic",
       kGet11,
       200,
       {{"Content-Length", "12"}},
       3,
       settled,
       "length=12 -TE +Date keep"},
      {"invalid length is dropped for chunking",
       kGet11,
       200,
       {{"Content-Length", "+4"}},
       std::nullopt,
       settled,
       "chunked -CL +Date keep"},
      {"handler's Transfer-Encoding blocks the automatic length",
       kGet11,
       200,
       {{"Transfer-Encoding", "gzip"}},
       5,
       settled,
       "chunked -CL +Date keep"},
      {"handler's chunked gives way to the block's own",
       kGet11,
       200,
       {{"Transfer-Encoding", "Chunked"}},
       std::nullopt,
       settled,
       "chunked -CL -TE +Date keep"},
      {"identity ends with the connection",
       kGet11,
       200,
       {{"Transfer-Encoding", "identity"}},
       std::nullopt,
       settled,
       "until-close -TE -Conn +Date +close close"},
      {"a Date of the handler replaces the automatic one",
       kGet11,
       200,
       {{"Date", "x"}},
       1,
       settled,
       "length=1 -TE +CL keep"},
      // Statuses and methods without body.
      {"304 drops its body fields",
       kGet11,
       304,
       {{"Content-Type", "a"}, {"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}},
       0,
       settled,
       "none -CT -CL -TE +Date keep"},
      {"204 drops length and coding",
       kGet11,
       204,
       {{"Content-Length", "3"}},
       0,
       settled,
       "none -CL -TE +Date keep"},
      {"1xx is final and bodiless", kGet11, 150, {}, 0, settled, "none -CL -TE +Date keep"},
      {"HEAD with nothing written has no length", kHead11, 200, {}, 0, settled, "none -TE +Date keep"},
      {"HEAD with bytes written gets their length", kHead11, 200, {}, 5, settled, "none -TE +Date +CL keep"},
      {"HEAD keeps a declared length",
       kHead11,
       200,
       {{"Content-Length", "100"}},
       0,
       settled,
       "none -TE +Date keep"},
      // The client's wishes.
      {"1.0 keep-alive with a known length",
       kKeepAlive10,
       200,
       {},
       5,
       settled,
       "length=5 -TE +Date +CL +keep-alive keep"},
      {"1.0 keep-alive, bodiless status",
       kKeepAlive10,
       304,
       {},
       0,
       settled,
       "none -CT -CL -TE +Date +keep-alive keep"},
      {"1.0 keep-alive, handler's Connection kept as is",
       kKeepAlive10,
       200,
       {{"Connection", "x"}},
       5,
       settled,
       "length=5 -TE +Date +CL keep"},
      {"1.0 keep-alive with an open length closes",
       kKeepAlive10,
       200,
       {},
       std::nullopt,
       settled,
       "until-close -TE -Conn +Date close"},
      {"1.0 keep-alive first, close later: kept, the body left",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n"
       "Connection: close\r\n\r\n",
       200,
       {},
       5,
       settled,
       "length=5 -TE +Date +CL +keep-alive keep body-left"},
      {"1.0 without keep-alive drops the handler's Connection",
       kGet10,
       200,
       {{"Connection", "x"}},
       5,
       settled,
       "length=5 -TE -Conn +Date +CL close body-left"},
      {"1.1 close wish",
       kClose11,
       200,
       {},
       5,
       settled,
       "length=5 -TE -Conn +Date +CL +close close body-left"},
      {"1.1 close wish by the first value only reads the body",
       "GET / HTTP/1.1\r\nHost: h\r\n"
       "Connection: a close\r\n\r\n",
       200,
       {},
       5,
       settled,
       "length=5 -TE -Conn +Date +CL +close close"},
      {"close wish with the handler's close",
       kClose11,
       200,
       {{"Connection", "keep, close"}},
       5,
       settled,
       "length=5 -TE +Date +CL close body-left"},
      {"handler's exact close closes",
       kGet11,
       200,
       {{"Connection", "close"}},
       5,
       settled,
       "length=5 -TE +Date +CL close"},
      {"handler's Close is only a token",
       kGet11,
       200,
       {{"Connection", "Close"}},
       5,
       settled,
       "length=5 -TE +Date +CL keep"},
      {"untrusted body framing",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 3\r\n\r\n",
       200,
       {},
       5,
       RequestBody::unread,
       "length=5 -TE -Conn +Date +CL +close close linger"},
      {"HTTP/2 preface",
       "PRI * HTTP/2.0\r\n\r\n",
       400,
       {},
       0,
       settled,
       "length=0 -TE -Conn +Date +CL +close close linger body-left"},
      // The request body.
      {"unread body is drained first",
       kPost11,
       200,
       {},
       5,
       RequestBody::unread,
       "length=5 -TE +Date +CL keep drain"},
      {"no drain when closing anyway",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\nConnection: close\r\n\r\n",
       200,
       {},
       5,
       RequestBody::unread,
       "length=5 -TE -Conn +Date +CL +close close body-left"},
      {"body after 100-continue not read to its end",
       kPost11,
       200,
       {},
       5,
       RequestBody::expecting,
       "length=5 -TE -Conn +Date +CL +close close"},
      {"broken body", kPost11, 200, {}, 5, RequestBody::failed, "length=5 -TE -Conn +Date +CL +close close"},
      {"handler refused the body",
       kPost11,
       200,
       {{"Connection", "close"}},
       5,
       RequestBody::refused,
       "length=5 -TE +Date +CL close linger"},
      {"drain gave up: close replaces the handler's Connection",
       kPost11,
       200,
       {{"Connection", "x"}},
       5,
       RequestBody::too_large,
       "length=5 -TE -Conn +Date +CL +close close linger"},
      {"drain gave up on 1.0 still says close",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\n"
       "Content-Length: 9\r\n\r\n",
       200,
       {},
       5,
       RequestBody::too_large,
       "length=5 -TE -Conn +Date +CL +close close linger"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    Request req;
    // A true result is a refusal. ASSERT ends the whole test there, because a plan made from a
    // head that did not parse would mean nothing.
    ASSERT_FALSE(parse_request_head(c.head, false, req));
    HeaderMap fields;
    // Through add and not set, so that a row can give a field several values.
    for (const auto& [name, value] : c.fields) fields.add(name, value);
    const Framing f = plan_framing(req, c.status, fields, ReplyProgress{c.whole_body, c.request_body});
    EXPECT_EQ(summarize(f), c.expect);
  }
}

// Only a plan that keeps the connection, followed by an exchange without trouble, ends in keep. A
// short body or a failed write closes at once; a refused request body or one whose end was not
// found closes slowly, as the client may still be sending.
TEST(EndOfExchange, KeepsOnlyAnUntroubledConnection) {
  Framing keep;
  keep.keep = true;
  Framing close;
  Framing linger;
  linger.linger = true;
  struct Row {
    const char* comment;
    // A reference to one of the three plans above, which must therefore be declared before the
    // rows and outlive them.
    const Framing& framing;
    // Rows name just the flag that is set; the others take their defaults, so {} is an exchange
    // without trouble.
    ExchangeOutcome outcome;
    Ending expect;
  } rows[] = {
      {"kept", keep, {}, Ending::keep},
      {"short body", keep, {.body_short = true}, Ending::close},
      {"write failed", keep, {.write_failed = true}, Ending::close},
      {"handler refused the body", keep, {.body_refused = true}, Ending::close_slowly},
      {"body end not found", keep, {.body_closed_early = true}, Ending::close_slowly},
      {"plan closes", close, {}, Ending::close},
      {"plan lingers", linger, {}, Ending::close_slowly},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.comment);
    EXPECT_EQ(end_of_exchange(r.framing, r.outcome), r.expect);
  }
}

// The value must be digits from end to end; a sign, a space, a hex prefix or an empty value gives
// -1, which no real length can equal. The largest accepted value is INT64_MAX, and one more gives
// -1 instead of wrapping around.
TEST(DeclaredLength, AcceptsOnlyPlainDecimals) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"0", 0},
      {"17", 17},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", -1},
      {"", -1},
      {"-1", -1},
      {"+1", -1},
      {"1 ", -1},
      {"0x1", -1},
  };
  for (const auto& [text, expect] : cases) {
    SCOPED_TRACE(text);
    HeaderMap fields;
    fields.set("Content-Length", text);
    EXPECT_EQ(declared_length(fields), expect);
  }
}

}  // namespace
}  // namespace http
