// Entry point: logs the start-up line, then listens on :10001 and hands each
// connection to a worker loop.
//
// Until the connection service is wired in, a connection is only held open:
// its bytes are read and dropped until the peer closes it.
#include <signal.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

#include "app/process_log.h"
#include "http/log_sink.h"
#include "server/listener.h"
#include "server/workers.h"

namespace {

asio::awaitable<void> hold_connection(asio::posix::stream_descriptor connection) {
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await connection.async_read_some(
        asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // end of stream or a failed read: the descriptor closes with it
  }
}

void log_to_process_log(std::string_view message) { app::log(message); }

}  // namespace

int main() {
  // A write to a peer that has gone away must be an error on that
  // connection, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  http::set_log_sink(&log_to_process_log);

  app::log("Listening on :10001");

  server::Workers workers;
  std::string failure = server::listen_and_serve(":10001", [&workers](int fd) {
    asio::io_context& loop = workers.next();
    asio::post(loop, [&loop, fd] {
      asio::posix::stream_descriptor connection(loop);
      asio::error_code ec;
      connection.assign(fd, ec);
      if (ec) {
        ::close(fd);  // the loop could not take it; only this connection is lost
        return;
      }
      asio::co_spawn(loop, hold_connection(std::move(connection)), asio::detached);
    });
  });
  app::log_fatal(failure);
}
