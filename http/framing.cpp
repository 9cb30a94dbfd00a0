/*
 * Turns a request, a status and the handler's fields into a Framing, and after the reply judges
 * whether the connection can be used again. plan_framing settles the length first, then the
 * client's wishes and the state of the request body, then how the body is delimited. The
 * Connection field comes last, because the earlier steps may still force a close. Planning touches
 * no socket and keeps no state, so it can be repeated after a drain. end_of_exchange combines the
 * plan's keep and linger with what happened afterwards.
 */
#include "http/framing.h"

#include <charconv>

#include "http/status.h"
#include "http/token.h"
#include "sys/ascii.h"

namespace http {

namespace {

// A Content-Length value as a length; -1 when it is none.
std::int64_t length_value(std::string_view v) {
  // The sign is refused up front because from_chars would read "-0" as 0.
  if (v.empty() || v[0] == '-' || v[0] == '+') return -1;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole value: "12a" stops early and a value past the 64-bit range sets
  // ec, and both give -1.
  if (ec != std::errc() || end != v.data() + v.size()) return -1;
  return n;
}

// The fields the plan reads, found in one pass over the map. The names are
// canonical, so a stored name is theirs exactly when it is equal.
struct PlanFields {
  const std::string* transfer_encoding = nullptr;
  const std::string* content_length = nullptr;
  const std::string* connection = nullptr;
  bool date = false;

  explicit PlanFields(const HeaderMap& fields) {
    for (const Field& field : fields.fields()) {
      const std::string& name = field.name;
      // The first field of a name wins, as in HeaderMap::get; a repeat fails the null test and
      // matches none of the later names.
      if (!transfer_encoding && name == "Transfer-Encoding") transfer_encoding = &field.value;
      else if (!content_length && name == "Content-Length") content_length = &field.value;
      else if (!connection && name == "Connection") connection = &field.value;
      else if (name == "Date") date = true;
    }
  }
};

}  // namespace

std::int64_t declared_length(const HeaderMap& fields) { return length_value(fields.get("Content-Length")); }

bool looks_for_body_end(const Request& req) { return !(req.persistence & kCloseFlag); }

Framing plan_framing(const Request& req, int status, const HeaderMap& fields, const ReplyProgress& progress) {
  return plan_framing(req, status, fields, declared_length(fields), progress);
}

Framing plan_framing(const Request& req, int status, const HeaderMap& fields, std::int64_t content_length,
                     const ReplyProgress& progress) {
  Framing f;
  const bool is_head = req.method == "HEAD";
  const bool allows_body = status_allows_body(status);
  const bool v11 = req.at_least(1, 1);
  const PlanFields found(fields);
  // Names declared without values count as present (as the map's has() says).
  const bool declared = !fields.declared_names().empty();
  const bool has_te = found.transfer_encoding || (declared && fields.has("Transfer-Encoding"));
  const bool has_cl = found.content_length || (declared && fields.has("Content-Length"));
  const std::string_view connection = found.connection ? std::string_view(*found.connection) : "";
  const std::uint8_t wish = req.persistence;
  bool close = false;

  // A Content-Length that does not parse gives -1 here but still blocks the automatic length, so a
  // reply with a body is then chunked or ends with the connection.
  f.length = has_cl ? content_length : -1;
  // Automatic length: the whole body is known.
  if (progress.whole_body && !has_te && !has_cl && allows_body && (!is_head || *progress.whole_body > 0)) {
    // For HEAD, zero bytes written do not tell what length a GET would have had, so no length is
    // added then.
    f.length = *progress.whole_body;
    f.add_length = true;
  }
  // The client's wishes: HTTP/1.0 keep-alive holds only for a reply whose end
  // the client can find without the connection closing.
  if ((wish & kKeepAliveWish) && !(wish & kUntrustedBody) && (is_head || f.length >= 0 || !allows_body)) {
    if (!found.connection && !(declared && fields.has("Connection")))
      f.add_connection = Framing::Added::keep_alive;
  } else if (!v11 || (wish & (kCloseWish | kUntrustedBody))) {
    close = true;
  }
  if (connection == "close") close = true;
  f.look_for_body_end = looks_for_body_end(req);
  f.linger = (wish & kUntrustedBody) != 0;

  switch (progress.request_body) {
    case RequestBody::settled: break;
    // Reading the rest only pays when the connection is to be kept; a reply already set to close
    // leaves it unread.
    case RequestBody::unread: f.drain = !close; break;
    case RequestBody::expecting:
    case RequestBody::failed: close = true; break;
    case RequestBody::refused:
      close = true;
      f.linger = true;
      break;
    case RequestBody::too_large:
      close = true;
      f.linger = true;
      // The handler's Connection field gives way to a single close, which HTTP/1.0 clients get
      // too, unlike in the last step below.
      f.omit |= Framing::omit_connection;
      f.add_connection = Framing::Added::close;
      break;
  }

  if (status == 304) {
    f.omit |= Framing::omit_content_type | Framing::omit_content_length | Framing::omit_transfer_encoding;
  } else if (!allows_body) {
    f.omit |= Framing::omit_content_length | Framing::omit_transfer_encoding;
  }
  f.add_date = !found.date && !(declared && fields.has("Date"));

  if (is_head || !allows_body) {
    f.body = Framing::Body::none;
    f.omit |= Framing::omit_transfer_encoding;
  } else if (f.length >= 0) {
    f.body = Framing::Body::length;
    f.omit |= Framing::omit_transfer_encoding;
  } else if (v11) {
    const std::string_view te = found.transfer_encoding ? std::string_view(*found.transfer_encoding) : "";
    if (has_te && te == "identity") {
      f.body = Framing::Body::until_close;
      close = true;
      f.omit |= Framing::omit_transfer_encoding;
    } else {
      // The block's own chunked field replaces a handler's.
      f.body = Framing::Body::chunked;
      // A Content-Length can still be present here when its value did not parse; it must not go
      // out beside chunked coding.
      f.omit |= Framing::omit_content_length;
      if (has_te && sys::equals_ignoring_case(te, "chunked")) f.omit |= Framing::omit_transfer_encoding;
    }
  } else {
    f.body = Framing::Body::until_close;
    close = true;
    f.omit |= Framing::omit_transfer_encoding;
  }

  // Say that the connection closes, unless the handler's own field does.
  if (close && !has_token(connection, "close")) {
    f.omit |= Framing::omit_connection;
    // A keep-alive chosen above can be overruled later, for example by a failed request body.
    // HTTP/1.0 then gets no Connection field, since closing is its default.
    if (f.add_connection == Framing::Added::keep_alive) f.add_connection = Framing::Added::none;
    if (v11) f.add_connection = Framing::Added::close;
  }
  f.keep = !close;
  return f;
}

Ending end_of_exchange(const Framing& framing, const ExchangeOutcome& outcome) {
  const bool reuse = framing.keep && !outcome.body_short && !outcome.write_failed && !outcome.body_refused &&
                     !outcome.body_closed_early;
  if (reuse) return Ending::keep;
  // A short body or a failed write alone ends in a plain close; the slow one is for request bytes
  // that may still be arriving.
  if (framing.linger || outcome.body_refused || outcome.body_closed_early) return Ending::close_slowly;
  return Ending::close;
}

}  // namespace http
