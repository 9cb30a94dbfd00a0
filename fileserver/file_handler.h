// The file service: maps each request path to an entry below the root
// directory and answers with a redirect, an error, a listing or the content.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/handler.h"
#include "http/path.h"
#include "http/request.h"
#include "http/response_writer.h"

namespace fileserver {

// The base of a request path: its last element once trailing "/" are gone;
// "/" when nothing is left.
std::string_view path_base(std::string_view request_path);

// The Location of a local redirect: the target with "?" and the raw query
// appended when the query is not empty.
std::string redirect_location(std::string_view target, std::string_view raw_query);

// The directory requests are served from (fileserver/file_look.h).
class ServedRoot;

// Serves the tree below a root directory. Copies share the root.
class FileService {
 public:
  // root "." serves the working directory as it is at each request; any other
  // root is opened once here and kept. Either is opened now to see that it
  // can be: throws std::runtime_error ("open <root>: <error>") if not.
  explicit FileService(std::string_view root);

  // Answers one request for the path that routing cleaned; every method is
  // served alike. A route handler of the router.
  asio::awaitable<void> operator()(http::ResponseWriter& w, http::Request& req,
                                   const http::RequestPath& path) const;

 private:
  std::shared_ptr<const ServedRoot> root_;
};

}  // namespace fileserver
