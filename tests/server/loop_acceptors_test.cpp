/*
 * Runs LoopAcceptors on two worker loops that share one real loopback listener. One test puts
 * scripted failures in front of accept4 and checks that both loops draw on a single back-off
 * sequence, serve connections on the accepting thread and stop on a lasting error. The other holds
 * 200 idle connections open and compares how many each loop has. Log lines and accepted
 * connections are recorded on loop threads, so those records are written under a mutex.
 */
#include "server/loop_acceptors.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/connection.h"
#include "server/workers.h"
#include "sys/log_sink.h"
#include "sys/loop_context.h"

namespace {

using namespace std::chrono_literals;

// The lines the loops log, in order.
std::mutex log_mutex;
std::vector<std::string> logged;
// Both loops may log at the same moment, hence the lock around the shared vector.
void log_line(std::string_view line) {
  std::lock_guard lock(log_mutex);
  logged.emplace_back(line);
}
std::vector<std::string> take_log() {
  std::lock_guard lock(log_mutex);
  // Reads and empties in one step under the lock, so no line can slip in between and be lost, and
  // the next call sees only newer lines.
  return std::exchange(logged, {});
}
struct LogCapture {
  // The log is emptied after the sink is in place, which drops lines left over from an earlier
  // test.
  LogCapture() : previous(sys::set_log_sink(&log_line)) { take_log(); }
  ~LogCapture() { sys::set_log_sink(previous); }
  sys::LogSink previous;
};

// A client connection to the listener's port.
int connect_to(const server::Listener& listener) {
  // The listener was opened on port 0, so the real port has to be asked of the socket.
  sockaddr_in6 bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  // Already in network byte order, so it is copied without htons.
  to.sin6_port = bound.sin6_port;
  // The kernel completes the connection from the backlog, so this succeeds even before a loop has
  // started to accept.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// The thread that runs a loop.
std::thread::id thread_of(sys::LoopContext& loop) {
  std::promise<std::thread::id> ran;
  auto id = ran.get_future();
  // The job runs on the loop's thread while this one waits, so calling this from the loop itself
  // would only time out.
  sys::post_from_other_thread(loop.executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
  // A loop that does not answer in time yields the default id, which belongs to no running thread.
  return id.wait_for(5s) == std::future_status::ready ? id.get() : std::thread::id();
}

// The real accept calls, after failures scripted per call: accept4 fails with
// the next error of the list while there is one.
struct FailingFirst {
  // Guards the list and the counter, since either loop may be in accept4 and the test adds errors
  // while they run.
  std::mutex mutex;
  std::vector<int> errors;
  // Counts the scripted failures handed out, not every accept. It stops at the end of the list, so
  // errors added later are the next to be used.
  std::size_t calls = 0;

  server::AcceptSystem system() {
    server::AcceptSystem s = server::real_accept_system();
    // Every scripted shortage refuses a connection, whether one waits yet
    // or not: each is logged.
    s.connection_waiting = [](int) { return true; };
    s.accept4 = [this](int fd, sockaddr* addr, socklen_t* len, int flags) {
      {
        // The inner block frees the lock before the real accept4, so one loop's system call does
        // not hold up the other.
        std::lock_guard lock(mutex);
        if (calls < errors.size()) {
          errno = errors[calls++];
          return -1;
        }
      }
      return ::accept4(fd, addr, len, flags);
    };
    return s;
  }
};

TEST(LoopAcceptors, LoopsShareOneBackOffAndServeWhatTheyAccept) {
  if (!server::stack_support().ipv4_mapped_ipv6) GTEST_SKIP() << "no IPv6 loopback on this host";
  LogCapture capture;
  server::ListenResult opened = server::open_listener(":0", AF_INET6);
  ASSERT_EQ(opened.error, "");
  FailingFirst failing;
  // All four come before the first success and give 5, 10, 20 and 40ms, whichever loop meets them.
  failing.errors = {EMFILE, EMFILE, ENFILE, EMFILE};
  const server::AcceptSystem system = failing.system();

  // What the taker touches outlives the loops that call it.
  std::set<std::thread::id> loop_threads;
  std::mutex taken_mutex;
  std::vector<bool> taken_on_loop_thread;
  std::promise<void> three_taken;
  server::Workers workers(2);
  // Filled before accepting starts, so the callback only reads the set and needs no lock for it.
  loop_threads = {thread_of(workers.loop(0)), thread_of(workers.loop(1))};
  server::LoopAcceptors acceptors(
      opened.listener,
      [&](sys::LoopContext& loop, int fd, const sockaddr_storage&) {
        ::close(fd);
        std::lock_guard lock(taken_mutex);
        // Served where it was accepted: on the loop's own thread.
        taken_on_loop_thread.push_back(loop_threads.count(std::this_thread::get_id()) == 1 &&
                                       loop.executor().running_in_this_thread());
        // Must be equality: a promise can be set only once, and a later connection would set it
        // again with a >= test.
        if (taken_on_loop_thread.size() == 3) three_taken.set_value();
      },
      system);
  // Connected before the loops start, so a connection is already waiting when they first call
  // accept4.
  const int first = connect_to(opened.listener);
  acceptors.start(workers.loop(0));
  acceptors.start(workers.loop(1));
  const int second = connect_to(opened.listener);
  const int third = connect_to(opened.listener);
  ASSERT_EQ(three_taken.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(taken_on_loop_thread, (std::vector<bool>{true, true, true}));

  // Four failures, two loops, one sequence: each failure one line, each
  // delay twice the one before.
  const std::string prefix = "http: Accept error: accept tcp " + opened.listener.address + ": accept4: ";
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            prefix + "too many open files; retrying in 5ms",
                            prefix + "too many open files; retrying in 10ms",
                            prefix + "too many open files in system; retrying in 20ms",
                            prefix + "too many open files; retrying in 40ms",
                        }));

  // A success started the sequence again.
  {
    std::lock_guard lock(failing.mutex);
    // The counter stands at 4, so these come next. EMFILE shows the delay back at 5ms, and EBADF,
    // which is not temporary, ends accepting.
    failing.errors.insert(failing.errors.end(), {EMFILE, EBADF});
  }
  const int fourth = connect_to(opened.listener);
  EXPECT_EQ(acceptors.wait_for_failure(),
            "accept tcp " + opened.listener.address + ": accept4: bad file descriptor");
  EXPECT_EQ(take_log(), (std::vector<std::string>{prefix + "too many open files; retrying in 5ms"}));
  for (int fd : {first, second, third, fourth}) ::close(fd);
}

TEST(LoopAcceptors, SharesConnectionsOutEvenly) {
  if (!server::stack_support().ipv4_mapped_ipv6) GTEST_SKIP() << "no IPv6 loopback on this host";
  server::ListenResult opened = server::open_listener(":0", AF_INET6);
  ASSERT_EQ(opened.error, "");
  // The co_return makes this lambda a coroutine, as the handler type needs. It is declared before
  // the workers so that it outlives the connections that refer to it.
  const http::Handler never_called = [](http::ResponseWriter&, http::Request&) -> asio::awaitable<void> {
    ADD_FAILURE() << "no request was sent";
    co_return;
  };
  server::Workers workers(2);
  server::LoopAcceptors acceptors(
      opened.listener, [&](sys::LoopContext& loop, int fd, const sockaddr_storage& peer) {
        http::serve_connection(loop, fd, peer, never_called, sys::Stream::FirstBytes::awaited);
      });
  acceptors.start(workers.loop(0));
  acceptors.start(workers.loop(1));
  // Idle clients, one after another: whichever loop the kernel wakes, each
  // loop ends up with about half of them.
  std::vector<int> clients;
  for (int i = 0; i < 200; ++i) clients.push_back(connect_to(opened.listener));
  auto open_on = [](sys::LoopContext& loop) {
    std::promise<int> count;
    auto got = count.get_future();
    // The count is read by a job on the loop's own thread; a loop that does not answer within five
    // seconds gives -1.
    sys::post_from_other_thread(loop.executor(),
                                [&count, &loop] { count.set_value(loop.open_connections().load()); });
    return got.wait_for(5s) == std::future_status::ready ? got.get() : -1;
  };
  int first = 0, second = 0;
  // Connecting returns before the server has accepted, so the counts are polled every 10ms, up to
  // 500 times, until they add up to 200.
  for (int i = 0; i < 500 && first + second < 200; ++i) {
    std::this_thread::sleep_for(10ms);
    first = open_on(workers.loop(0));
    second = open_on(workers.loop(1));
  }
  EXPECT_EQ(first + second, 200);
  // Allows a split as uneven as 120 to 80.
  EXPECT_LE(std::abs(first - second), 40) << first << " and " << second;
  // The clients stay open until here, since closing them earlier would lower the counts being
  // compared.
  for (int fd : clients) ::close(fd);
}

}  // namespace
