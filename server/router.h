// The request router: routes by path pattern, redirects non-canonical paths
// and answers the target "*".
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "http/handler.h"

namespace server {

class Router {
 public:
  // Registers a handler for a pattern; a pattern ending in "/" also matches
  // every path below it. Done before serving.
  void add_route(std::string pattern, http::Handler handler);

  // Routes the request and runs the handler it gives.
  asio::awaitable<void> serve(http::ResponseWriter& w, http::Request& req) const;

 private:
  struct Route {
    std::string pattern;
    http::Handler handler;
  };
  // The handler for a path, or null for none.
  const http::Handler* match(std::string_view path) const;

  mutable std::shared_mutex lock_;
  std::map<std::string, Route, std::less<>> routes_;
  std::vector<const Route*> subtrees_;  // patterns ending in "/", longest first
};

// The router redirect reply: Location, and for GET a small HTML body.
asio::awaitable<void> redirect(http::ResponseWriter& w, const http::Request& req, std::string target, int status);

}  // namespace server
