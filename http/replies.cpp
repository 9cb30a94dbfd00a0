/*
 * Sets the headers, then the status, then writes the body; not_found is the same reply with fixed
 * arguments.
 */
#include "http/replies.h"

#include <string>

namespace http {

asio::awaitable<void> error_reply(ResponseWriter& w, std::string_view message, int status) {
  HeaderMap& h = w.header();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_status(status);
  // The coroutine owns this copy, so it outlives a suspended write.
  std::string body(message);
  body.push_back('\n');
  co_await w.write(body);
}

asio::awaitable<void> not_found(ResponseWriter& w, Request&) {
  co_await error_reply(w, "404 page not found", 404);
}

}  // namespace http
