#include "server/dispatch.h"

#include <exception>
#include <string_view>

#include "http/body_reader.h"
#include "sys/log_sink.h"

namespace server {

namespace {

constexpr std::string_view kSemicolonWarning =
    "http: URL query contains semicolon, which is no longer a supported separator; "
    "parts of the query may be stripped when parsed; see "
    "https://www.w3.org/TR/2014/REC-html5-20141028/forms.html#url-encoded-form-data";

// The largest request body the options reply reads.
constexpr std::int64_t kOptionsBodyLimit = 4096;

}  // namespace

asio::awaitable<void> options_reply(http::ResponseWriter& w, http::Request& req) {
  w.header().set("Content-Length", "0");
  if (req.content_length != 0 && req.body) {
    http::BodyRead r = co_await req.body->discard(kOptionsBodyLimit + 1);
    if (static_cast<std::int64_t>(r.n) > kOptionsBodyLimit) w.request_too_large();
  }
}

namespace {

asio::awaitable<void> route(const Router& router, http::ResponseWriter& w, http::Request& req) {
  if (req.target == "*" && req.method == "OPTIONS") return options_reply(w, req);
  return router.serve(w, req);
}

// The request routed, then the warning logged (whatever the handler did).
asio::awaitable<void> route_then_warn(const Router& router, http::ResponseWriter& w, http::Request& req) {
  std::exception_ptr fault;
  try {
    co_await route(router, w, req);
  } catch (...) {
    fault = std::current_exception();
  }
  sys::log_line(kSemicolonWarning);
  if (fault) std::rethrow_exception(fault);
}

}  // namespace

asio::awaitable<void> dispatch(const Router& router, http::ResponseWriter& w, http::Request& req) {
  // Not a coroutine itself: without a warning to log there is nothing to do
  // after the handler, so no frame of its own is needed.
  if (req.raw_query.find(';') != std::string::npos) return route_then_warn(router, w, req);
  return route(router, w, req);
}

}  // namespace server
