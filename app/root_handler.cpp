/*
 * Registers the file service, then wraps dispatch.
 */
#include "app/root_handler.h"

#include "fileserver/file_handler.h"
#include "server/dispatch.h"

namespace app {

RootHandler::RootHandler(std::string root) {
  router.add_route("/", fileserver::FileService(root));
  // Captures this: a copy's handler would still use the original's router.
  handler = [this](http::ResponseWriter& w, http::Request& r) { return server::dispatch(router, w, r); };
}

}  // namespace app
