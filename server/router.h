// The request router: routes by path pattern, redirects non-canonical paths
// and answers the target "*".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/handler.h"
#include "http/path.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace server {

class Router {
 public:
  // A route's handler: it also gets the request path as routing cleaned it.
  using RouteHandler =
      std::function<asio::awaitable<void>(http::ResponseWriter&, http::Request&, const http::RequestPath&)>;

  Router() = default;
  // A move keeps the table's nodes, which the subtree list points into; a
  // copy would not.
  Router(Router&&) = default;
  Router& operator=(Router&&) = default;

  // Registers a handler for a pattern; a pattern ending in "/" also matches
  // every path below it. Only before serving: from then on the table is read
  // by every connection's task at once, without a lock.
  void add_route(std::string pattern, RouteHandler handler);

  // Routes the request and runs the handler it gives. The request path is
  // cleaned here, once, and handed on; the request record is not changed.
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& req) const;

 private:
  struct Route {
    std::string pattern;
    RouteHandler handler;
  };
  // The handler for a path, or null for none.
  const RouteHandler* match(std::string_view path) const;

  std::map<std::string, Route, std::less<>> routes_;
  std::vector<const Route*> subtrees_;  // patterns ending in "/", longest first
};

// The router redirect reply: Location, and for GET a small HTML body. The
// target's path part is canonical and escaped already.
asio::awaitable<void> redirect(http::ResponseWriter& w, const http::Request& req, std::string_view target,
                               int status);

}  // namespace server
