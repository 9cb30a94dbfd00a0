// Replies shared by every handler.
#pragma once

#include <string_view>

#include <asio/awaitable.hpp>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// The plain-text error reply: the message and a line feed as a text/plain body.
asio::awaitable<void> error_reply(ResponseWriter& w, std::string_view message, int status);

// The not-found reply, "404 page not found".
asio::awaitable<void> not_found(ResponseWriter& w, Request& req);

}  // namespace http
