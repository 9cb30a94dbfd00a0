/*
 * Maps a request path to a handler by exact pattern first, then by the longest registered prefix
 * ending in a slash. Serving answers the target "*" with 400 and redirects a non-canonical path
 * with 301, except for CONNECT, before any lookup. What remains goes to the matched handler, or to
 * the not-found reply.
 */
#include "server/router.h"

#include <algorithm>

#include "http/escape.h"
#include "http/path.h"
#include "http/replies.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/status.h"

namespace server {

void Router::add_route(std::string pattern, RouteHandler handler) {
  auto [it, inserted] = routes_.insert_or_assign(pattern, Route{pattern, std::move(handler)});
  // Registering a pattern again replaces the handler inside the existing map node, which the
  // subtree list already points to, so a second entry is not needed.
  if (!pattern.empty() && pattern.back() == '/' && inserted) {
    subtrees_.push_back(&it->second);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const Route* a, const Route* b) { return a->pattern.size() > b->pattern.size(); });
  }
}

const Router::RouteHandler* Router::match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second.handler;
  // Longest first makes the first hit the most specific: with "/a/" and "/a/b/", the path "/a/b/c"
  // gets "/a/b/", while "/a" matches neither.
  for (const Route* r : subtrees_)
    if (path.starts_with(r->pattern)) return &r->handler;
  return nullptr;
}

asio::awaitable<void> Router::serve(http::ResponseWriter& w, http::Request& req) const {
  if (req.target == "*") {
    if (req.at_least(1, 1)) w.header().set("Connection", "close");
    w.write_status(400);
    co_return;
  }
  // The one cleaning of the request path; the handler gets views of it. A
  // path in canonical form, as most are, is its own cleaned form.
  std::string canonical;
  if (!http::is_canonical_path(req.path)) canonical = http::canonical_path(req.path);
  http::RequestPath path{req.path, canonical.empty() ? std::string_view(req.path) : canonical};
  std::string rooted;
  if (req.method != "CONNECT") {
    if (!canonical.empty()) {
      std::string target;
      http::append_escaped_path(target, canonical);
      if (!req.raw_query.empty()) {
        target.push_back('?');
        target.append(req.raw_query);
      }
      co_await redirect(w, req, target, 301);
      co_return;
    }
  } else if (req.path.empty() || req.path.front() != '/') {
    // A CONNECT path is matched as sent, and handed on rooted.
    rooted = "/" + req.path;
    path.sent = rooted;
  }
  // Only the served view loses its slash: "/docs/" becomes "/docs" and "/" stays, while matching
  // below still sees the slash in req.path.
  if (path.served.size() > 1 && path.served.back() == '/') path.served.remove_suffix(1);
  if (const RouteHandler* h = match(req.path)) co_await (*h)(w, req, path);
  else co_await http::not_found(w, req);
}

asio::awaitable<void> redirect(http::ResponseWriter& w, const http::Request& req, std::string_view target,
                               int status) {
  std::string location;
  http::append_escaped_high_bytes(location, target);
  w.header().set("Location", location);
  // HEAD gets the same Content-Type as GET, but no body.
  if (req.method == "GET" || req.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write_status(status);
  if (req.method == "GET") {
    std::string body = "<a href=\"";
    http::append_escaped_html(body, target);
    body += "\">";
    body += http::reason_phrase(status);
    body += "</a>.\n\n";
    co_await w.write(body);
  }
}

}  // namespace server
