#include "app/root_handler.h"

#include "http/replies.h"
#include "server/dispatch.h"

namespace app {

RootHandler::RootHandler(std::string root) {
  (void)root;
  router.add_route("/", http::not_found);
  handler = [this](http::ResponseWriter& w, http::Request& r) { return server::dispatch(router, w, r); };
}

}  // namespace app
