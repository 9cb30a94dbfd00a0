// The server-wide dispatch: answers OPTIONS * itself, hands every other
// request to the router, and warns about semicolons in queries.
#pragma once

#include <asio/awaitable.hpp>

#include "http/request.h"
#include "http/response_writer.h"
#include "server/router.h"

namespace server {

// Serves one request read by the connection loop.
asio::awaitable<void> dispatch(const Router& router, http::ResponseWriter& w, http::Request& req);

// The server-wide options reply: status 200, no body; reads and discards a
// request body of up to 4096 bytes.
asio::awaitable<void> options_reply(http::ResponseWriter& w, http::Request& req);

}  // namespace server
