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

asio::awaitable<void> dispatch(const Router& router, http::ResponseWriter& w, http::Request& req) {
  const bool warn = req.raw_query.find(';') != std::string::npos;
  std::exception_ptr fault;
  try {
    if (req.target == "*" && req.method == "OPTIONS") co_await options_reply(w, req);
    else co_await router.serve(w, req);
  } catch (...) {
    fault = std::current_exception();
  }
  if (warn) sys::log_line(kSemicolonWarning);
  if (fault) std::rethrow_exception(fault);
}

}  // namespace server
