// Entry point: serves the working directory on port 10001 until the process
// is killed or the listening socket fails.
#include <signal.h>

#include <string>
#include <string_view>

#include "app/process_log.h"
#include "app/root_handler.h"
#include "http/connection.h"
#include "server/listener.h"
#include "server/workers.h"
#include "sys/log_sink.h"

namespace {

void log_to_process_log(std::string_view message) { app::log(message); }

}  // namespace

int main() {
  // A write to a peer that has gone away (sendfile included) must be an
  // error on that connection, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  sys::set_log_sink(&log_to_process_log);

  app::RootHandler root(".");
  app::log("Listening on :10001");

  server::Workers workers;
  std::string failure = server::listen_and_serve(":10001", [&workers, &root](int fd, const sockaddr_storage& peer) {
    http::start_connection(workers.next(), fd, peer, root.handler);
  });
  app::log_fatal(failure);
}
