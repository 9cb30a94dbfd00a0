// What a handler sees of the connection service: the request record and the
// response writer's handler-side calls.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "http/request.h"
#include "http/response_writer.h"

namespace http {

// Anything that can serve a request: writes the reply through the response
// writer, reads the request record. Runs on the connection's own task.
using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;

}  // namespace http
