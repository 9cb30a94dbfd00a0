// Entry point: serves the working directory on port 10001 until the process
// is killed or the listening socket fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "app/process_log.h"
#include "app/root_handler.h"
#include "http/connection.h"
#include "server/listener.h"
#include "server/loop_acceptors.h"
#include "server/workers.h"
#include "sys/errno_text.h"
#include "sys/log_sink.h"

namespace {

void log_to_process_log(std::string_view message) { app::log(message); }

// A server's capacity is its descriptor limit: each client holds one. The
// soft limit a shell hands down (often 1,024) is raised to the hard one; the
// process uses no select(), so high descriptor numbers are harmless. Where
// the hard limit is unlimited, the kernel's ceiling is tried instead.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
  raised.rlim_cur = 1048576;  // the kernel's default nr_open
  if (raised.rlim_cur > limit.rlim_cur && raised.rlim_cur < limit.rlim_max)
    ::setrlimit(RLIMIT_NOFILE, &raised);
}

// The kernel ignores every signal without a handler that is sent to the first
// process of a PID namespace (a container's entry point), so there SIGTERM,
// SIGINT and SIGHUP would not end the server. As that process it ends at once
// on them, as the default action ends any other process; it reports the
// signal as a supervisor expects it, in the exit status 128 + its number.
// Anywhere else nothing is installed and the signal itself ends the process.
void end_at_once(int sig) { ::_exit(128 + sig); }

void end_on_stop_signals_as_first_process() {
  if (::getpid() != 1) return;
  struct sigaction action {};
  action.sa_handler = &end_at_once;
  ::sigfillset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

[[noreturn]] void serve() {
  app::RootHandler root(".");
  app::log("Listening on :10001");

  // With scarce descriptors or threads, fewer loops than cores serve; with
  // none, nothing can. Four descriptors are held back while the loops take
  // theirs: the listener, a first connection, the file it asks for, and the
  // one an accept call takes even when it finds no connection. A tight limit
  // then gives fewer loops rather than a server that cannot serve.
  int held[4] = {-1, -1, -1, -1};
  for (int pair = 0; pair < 4; pair += 2) {
    if (::pipe2(held + pair, O_CLOEXEC) != 0) break;
  }
  server::Workers workers;
  for (int fd : held) {
    if (fd >= 0) ::close(fd);
  }
  if (workers.size() == 0)
    app::log_fatal("start worker loop: " + sys::describe_errno(workers.failure().value()));
  if (workers.size() < workers.wanted()) {
    app::log("serving with " + std::to_string(workers.size()) + " of " + std::to_string(workers.wanted()) +
             " worker loops: " + sys::describe_errno(workers.failure().value()));
  }

  server::ListenResult opened = server::open_listener(":10001");
  if (!opened.error.empty()) app::log_fatal(opened.error);
  // Every loop accepts, and serves what it accepts.
  const auto first =
      opened.listener.deferred ? sys::Stream::FirstBytes::with_accept : sys::Stream::FirstBytes::awaited;
  server::LoopAcceptors acceptors(
      opened.listener, [&root, first](sys::LoopContext& loop, int fd, const sockaddr_storage& peer) {
        http::serve_connection(loop, fd, peer, root.handler, first);
      });
  for (std::size_t i = 0; i < workers.size(); ++i) acceptors.start(workers.loop(i));
  const std::string failure = acceptors.wait_for_failure();
  app::log_fatal(failure);
}

}  // namespace

int main() {
  // A write to a peer that has gone away (sendfile included) must be an
  // error on that connection, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  // First thing: a stop signal must work from the moment the process listens.
  end_on_stop_signals_as_first_process();
  sys::set_log_sink(&log_to_process_log);
  raise_descriptor_limit();
  try {
    serve();
  } catch (const std::exception& e) {
    // A start-up that cannot go on (the working directory cannot be opened,
    // no memory) ends through the fatal line, never an abort.
    app::log_fatal(e.what());
  }
}
