// The handler the server runs for every request: the server-wide dispatch
// over a router whose root route is the file service.
#pragma once

#include <memory>
#include <string>

#include "http/handler.h"
#include "server/router.h"

namespace app {

// The router with the file service for the root directory under "/", and the
// dispatch over it. Tests pass a directory of their own; the server uses ".".
struct RootHandler {
  explicit RootHandler(std::string root);
  server::Router router;
  http::Handler handler;
};

}  // namespace app
