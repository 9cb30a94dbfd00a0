/*
 * Checks the listening side of the server, from small pure functions up to live sockets. Table
 * tests pin how backlog, family, address text, delays and error kinds are worked out. Then
 * accept_once runs against scripted system calls, and its waits, sleeps, log lines and final error
 * are compared with the script's expected record. Last, real listeners are opened on loopback and
 * one is served by a worker loop until it is shut down. The scripted cases share one global log
 * vector, which LogCapture empties and hooks up afresh for each case.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/peer_address.h"
#include "server/loop_acceptors.h"
#include "server/workers.h"
#include "sys/log_sink.h"

namespace {

using namespace std::chrono_literals;

// ---- backlog -------------------------------------------------------------

TEST(ParseSomaxconn, TakesFirstNumberOrDefault) {
  struct Row {
    // Absent stands for a file that could not be read and is kept apart from an empty text, though
    // both give the default of 128.
    std::optional<std::string_view> text;
    int backlog;
  };
  // The last rows fix the upper bound: 16777214 is taken as it stands, while 16777215 falls back
  // to 128 instead of being cut down to the bound. Zero and a negative number fall back too, so
  // the result is above zero in every row.
  const Row rows[] = {
      {std::nullopt, 128},  // file missing
      {"", 128},            // no line
      {"\n4096\n", 128},    // first line empty
      {"0\n", 128},
      {"4096\n", 4096},
      {"4096", 4096},          // no line feed
      {"65536\n", 65536},      // the kernel cap is applied separately
      {"  \t4096\r\n", 4096},  // leading white space
      {"4096abc\n", 4096},     // leading digits only
      {"12 34\n", 12},
      {"abc\n", 128},
      {"-5\n", 128},
      {"16777214\n", 16777214},
      {"16777215\n", 128},
      {"99999999999999999999999\n", 128},  // must not overflow
  };
  for (const Row& row : rows) {
    // The absent row has no text to print and must not be dereferenced, so it gets a label of its
    // own.
    SCOPED_TRACE(row.text ? std::string(*row.text) : "(absent)");
    EXPECT_EQ(server::parse_somaxconn(row.text), row.backlog);
  }
}

TEST(CapBacklogForKernel, CutsLargeBacklogOnOldOrUnknownKernels) {
  struct Row {
    int backlog;
    std::optional<std::string_view> release;
    int expected;
  };
  // The cut needs both a backlog above 65535 and a release that is below 4.1 or can't be read. So
  // 65536 becomes 65535 on 4.0.9 but stays on 4.1.0, and 4096 stays even on 3.10.0. A release
  // without a minor number, such as "5", still counts as new enough.
  const Row rows[] = {
      {4096, "3.10.0", 4096},           {65535, "2.6.32", 65535},
      {65536, "3.10.0", 65535},         {65536, "4.0.9", 65535},
      {65536, "4.1.0", 65536},          {65536, "4.10.0", 65536},  // minor compared as a number
      {65536, "6.1.0-18-amd64", 65536}, {65536, "5", 65536},
      {65536, std::nullopt, 65535},     {65536, "unknown", 65535},
      {16777214, "6.1.0", 16777214},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.release.value_or("(unreadable)")) + " " + std::to_string(row.backlog));
    EXPECT_EQ(server::cap_backlog_for_kernel(row.backlog, row.release), row.expected);
  }
}

// ---- family and addresses ------------------------------------------------

TEST(ChooseListenFamily, PrefersOneDualStackSocket) {
  struct Row {
    bool ipv4, mapped;
    int family;
  };
  // All four combinations are listed. IPv4 is chosen in just one of them, where IPv4 works but an
  // IPv6 socket can't take mapped IPv4 clients.
  const Row rows[] = {
      {true, true, AF_INET6},
      {false, true, AF_INET6},
      {false, false, AF_INET6},  // nothing works: IPv6 reports the error
      {true, false, AF_INET},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.ipv4) + std::to_string(row.mapped));
    // The braces fill the argument by position, so IPv4 support has to come before mapped support.
    EXPECT_EQ(server::choose_listen_family({row.ipv4, row.mapped}), row.family);
  }
}

TEST(FormatSocketAddress, BracketsIpv6) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_any;
  // Ports are stored in network byte order, so the formatter has to convert back; without that,
  // 10001 would print as another number on a little-endian host.
  in6.sin6_port = htons(10001);
  // The brackets keep the colons of the address apart from the one that starts the port.
  EXPECT_EQ(server::format_socket_address(reinterpret_cast<sockaddr*>(&in6)), "[::]:10001");
  in6.sin6_addr = in6addr_loopback;
  in6.sin6_port = htons(443);
  EXPECT_EQ(server::format_socket_address(reinterpret_cast<sockaddr*>(&in6)), "[::1]:443");

  // An IPv4 address holds no colons and is written without brackets.
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_addr.s_addr = htonl(INADDR_ANY);
  in4.sin_port = htons(10001);
  EXPECT_EQ(server::format_socket_address(reinterpret_cast<sockaddr*>(&in4)), "0.0.0.0:10001");
}

// ---- back-off --------------------------------------------------------------

TEST(NextAcceptDelay, DoublesFromFiveMillisecondsToOneSecond) {
  const std::chrono::milliseconds expected[] = {5ms,   10ms,  20ms,  40ms,   80ms,
                                                160ms, 320ms, 640ms, 1000ms, 1000ms};
  // Zero means that no failure came before and leads to 5ms. Each result is fed back in, so after
  // 640ms the doubled 1280ms is cut to 1000ms, and the last entry shows that it stays there.
  std::chrono::milliseconds delay{0};
  for (auto want : expected) {
    delay = server::next_accept_delay(delay);
    EXPECT_EQ(delay, want);
  }
}

TEST(FormatDuration, WritesMillisecondsAndSeconds) {
  struct Row {
    std::chrono::milliseconds delay;
    const char* text;
  };
  // Below one second the text is in whole milliseconds; from one second on it is in seconds
  // without trailing zeros, so 1500ms gives 1.5s and 2050ms gives 2.05s. Zero is written as 0s,
  // not 0ms.
  const Row rows[] = {{5ms, "5ms"},   {10ms, "10ms"},   {640ms, "640ms"},  {999ms, "999ms"},
                      {1000ms, "1s"}, {1500ms, "1.5s"}, {2050ms, "2.05s"}, {0ms, "0s"}};
  for (const Row& row : rows) EXPECT_EQ(server::format_duration(row.delay), row.text);
}

TEST(IsTemporaryAcceptError, OnlyDescriptorShortageInterruptsAndTimeouts) {
  // Temporary does not mean logged: the scripted cases below show accept_once passing over EINTR
  // and EAGAIN without a line or a delay.
  for (int err : {EINTR, EMFILE, ENFILE, EAGAIN, EWOULDBLOCK, ETIMEDOUT})
    EXPECT_TRUE(server::is_temporary_accept_error(err)) << err;
  // ECONNABORTED is not temporary by this function, yet the scripted loop carries on after it, so
  // accept_once has to treat it apart from this check.
  for (int err : {ENOBUFS, ENOMEM, EPROTO, EINVAL, ECONNABORTED, EBADF})
    EXPECT_FALSE(server::is_temporary_accept_error(err)) << err;
}

// ---- accept loop with scripted system calls -------------------------------

std::vector<std::string> captured_log;

// The view is copied into a string, so the line outlives the caller's buffer. No lock is needed
// because accept_until_failure calls accept_once on the test's own thread.
void capture_log(std::string_view message) { captured_log.emplace_back(message); }

// Points the log sink at captured_log for the life of a test.
struct LogCapture {
  // Emptied before the sink goes in, so lines from the case before can't show up in this one.
  LogCapture() {
    captured_log.clear();
    previous = sys::set_log_sink(&capture_log);
  }
  ~LogCapture() { sys::set_log_sink(previous); }
  sys::LogSink previous;
};

enum class Call { kAccept4, kAccept };

// One expected call and its outcome. Naming the call as well as the error lets a script fix when
// the loop must turn from accept4 to plain accept.
struct Step {
  Call call;
  int err;  // 0: a connection is taken
};

// Plays a script of accept outcomes and records what the loop did.
struct ScriptedSystem {
  // Used up from the front, one step for each accept call; whatever is left at the end means that
  // the loop stopped too early.
  std::deque<Step> script;
  std::vector<std::string> trace;
  std::deque<bool> waiting;  // answers to "is a connection waiting?"; then yes

  // A socket standing in for a taken connection, made with the given flags.
  int take(const char* name, Call call, int flags) {
    if (script.empty()) {
      ADD_FAILURE() << name << " called after the end of the script";
      errno = EBADF;  // ends the loop
      return -1;
    }
    Step step = script.front();
    script.pop_front();
    // A call of the wrong kind is reported but its step is still played, so the rest of the script
    // runs and shows any further difference.
    if (step.call != call) ADD_FAILURE() << name << " called out of script";
    if (step.err != 0) {
      errno = step.err;
      return -1;
    }
    int pair[2];
    // On Linux the SOCK_NONBLOCK and SOCK_CLOEXEC bits given to accept4 are also valid in the
    // socket type here, so the descriptor gets just the flags the loop asked for. Plain accept
    // passes 0 and yields a blocking one, which the loop must then set up itself.
    if (::socketpair(AF_UNIX, SOCK_STREAM | flags, 0, pair) != 0) {
      ADD_FAILURE() << "socketpair failed";
      errno = EBADF;
      return -1;
    }
    ::close(pair[1]);
    // The caller now owns this end and has to close it; the other end is already closed.
    return pair[0];
  }

  // The lambdas hold a pointer to this object, so it must stay in place for as long as the
  // returned system is used. The descriptor and address arguments are ignored, which means the
  // peer address is left unfilled.
  server::AcceptSystem system() {
    return {
        [this](int, sockaddr*, socklen_t*, int flags) { return take("accept4", Call::kAccept4, flags); },
        [this](int, sockaddr*, socklen_t*) { return take("accept", Call::kAccept, 0); },
        [this](int) {
          if (waiting.empty()) return true;
          const bool answer = waiting.front();
          waiting.pop_front();
          return answer;
        },
    };
  }
};

bool nonblocking_and_cloexec(int fd) {
  // Two queries are needed: O_NONBLOCK is a status flag of the open file, FD_CLOEXEC a flag of the
  // descriptor.
  return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Accepts as a worker loop does, one accept_once after another, until one
// fails for good; its waits and sleeps are written to the trace instead.
std::string accept_until_failure(server::Listener& listener, ScriptedSystem& fake,
                                 const std::function<void(int fd)>& take) {
  // Kept across all calls of the loop, because the next delay depends on the one before; a fresh
  // one for each call would give 5ms every time.
  server::AcceptBackOff back_off;
  const server::AcceptSystem system = fake.system();
  for (;;) {
    const server::AcceptOutcome outcome = server::accept_once(listener, back_off, system);
    switch (outcome.kind) {
      // The descriptor passes to the callback, which has to close it.
      case server::AcceptOutcome::Kind::accepted: take(outcome.fd); break;
      // Nothing to wait for, as after an interrupt or an aborted client: the next accept follows
      // at once and leaves no trace.
      case server::AcceptOutcome::Kind::again: break;
      case server::AcceptOutcome::Kind::nothing_waiting: fake.trace.push_back("wait"); break;
      case server::AcceptOutcome::Kind::back_off:
        fake.trace.push_back("sleep " + server::format_duration(outcome.delay));
        break;
      case server::AcceptOutcome::Kind::failed: return outcome.error;
    }
  }
}

TEST(AcceptOnce, FollowsScriptedFailures) {
  const std::string v6_prefix = "http: Accept error: accept tcp [::]:10001: ";
  // Ten shortages in a row walk the delay from 5ms up to 1s and hold it there. The connection
  // after them resets it, so the next EMFILE sleeps 5ms again, and ENOBUFS, which is not
  // temporary, ends the loop.
  std::vector<Step> backoff_script(10, Step{Call::kAccept4, EMFILE});
  backoff_script.push_back({Call::kAccept4, 0});
  backoff_script.push_back({Call::kAccept4, EMFILE});
  backoff_script.push_back({Call::kAccept4, ENOBUFS});
  // Filled side by side, since each sleep in the trace must have its own log line naming the same
  // delay.
  std::vector<std::string> backoff_trace, backoff_log;
  for (const char* d : {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}) {
    backoff_trace.push_back(std::string("sleep ") + d);
    backoff_log.push_back(v6_prefix + "accept4: too many open files; retrying in " + d);
  }
  // After a success the delay starts again at 5ms.
  backoff_trace.insert(backoff_trace.end(), {"connection", "sleep 5ms"});
  backoff_log.push_back(v6_prefix + "accept4: too many open files; retrying in 5ms");

  struct Case {
    const char* name;
    std::string address;
    std::vector<Step> script;
    std::vector<std::string> trace;
    std::vector<std::string> log;
    std::string result;
    // Left out in most cases, and an empty list answers yes, so a shortage then counts as a real
    // refusal and backs off.
    std::vector<bool> waiting = {};
  };
  // In the case with waiting answers {false, true}, the first EMFILE finds no connection waiting
  // and gives only "wait"; the second finds one, sleeps 5ms and is logged. In the plain accept
  // case, accept4 is tried first each time, even after ENOSYS. When it is refused with ENOSYS,
  // EINVAL, EACCES or EFAULT, the outcome of plain accept decides and is the one named in the
  // message.
  const Case cases[] = {
      {"back-off doubles to 1s and restarts after a success", "[::]:10001", backoff_script, backoff_trace,
       backoff_log, "accept tcp [::]:10001: accept4: no buffer space available"},
      {"every temporary error backs off",
       "0.0.0.0:10001",
       {{Call::kAccept4, ENFILE}, {Call::kAccept4, ETIMEDOUT}, {Call::kAccept4, EPROTO}},
       {"sleep 5ms", "sleep 10ms"},
       {"http: Accept error: accept tcp 0.0.0.0:10001: accept4: too many open files in system; "
        "retrying in 5ms",
        "http: Accept error: accept tcp 0.0.0.0:10001: accept4: connection timed out; retrying in 10ms"},
       "accept tcp 0.0.0.0:10001: accept4: protocol error"},
      {"a shortage of descriptors with no connection waiting is no failure: the loop waits",
       "[::]:10001",
       {{Call::kAccept4, EMFILE}, {Call::kAccept4, 0}, {Call::kAccept4, EMFILE}, {Call::kAccept4, ENOMEM}},
       {"wait", "connection", "sleep 5ms"},
       {v6_prefix + "accept4: too many open files; retrying in 5ms"},
       "accept tcp [::]:10001: accept4: cannot allocate memory",
       {false, true}},
      {"interrupts, aborted clients and an empty queue leave no trace in the log",
       "[::]:10001",
       {{Call::kAccept4, EINTR},
        {Call::kAccept4, ECONNABORTED},
        {Call::kAccept4, EAGAIN},
        {Call::kAccept4, 0},
        {Call::kAccept4, ENOMEM}},
       {"wait", "connection"},
       {},
       "accept tcp [::]:10001: accept4: cannot allocate memory"},
      {"plain accept when accept4 is refused, named in errors",
       "[::]:10001",
       {{Call::kAccept4, ENOSYS},
        {Call::kAccept, 0},
        {Call::kAccept4, EINVAL},
        {Call::kAccept, EMFILE},
        {Call::kAccept4, EACCES},
        {Call::kAccept, EAGAIN},
        {Call::kAccept4, EFAULT},
        {Call::kAccept, EPROTO}},
       {"connection", "sleep 5ms", "wait"},
       {v6_prefix + "accept: too many open files; retrying in 5ms"},
       "accept tcp [::]:10001: accept: protocol error"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    ScriptedSystem fake;
    // Copied, because the case table is const and the fake uses its script up.
    fake.script.assign(c.script.begin(), c.script.end());
    fake.waiting.assign(c.waiting.begin(), c.waiting.end());
    server::Listener listener{sys::Descriptor(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)), AF_INET6,
                              c.address};
    ASSERT_TRUE(listener.fd);

    const std::string result = accept_until_failure(listener, fake, [&](int fd) {
      // Connections taken with plain accept must end up like accept4's.
      fake.trace.push_back(nonblocking_and_cloexec(fd) ? "connection" : "connection with wrong flags");
      ::close(fd);
    });

    // The final error is returned and not logged: no case expects a log line for it.
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(fake.trace, c.trace);
    EXPECT_EQ(captured_log, c.log);
    EXPECT_TRUE(fake.script.empty()) << "accepting ended before the script did";
  }
}

// ---- real sockets on loopback ----------------------------------------------

int int_option(int fd, int level, int name) {
  // A failed query gives -1, which differs from every value the tests expect, so it shows up as a
  // mismatch.
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

// Searches from the end because an IPv6 address has colons of its own: "[::]:10001" gives 10001.
int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// Connects to host:port over TCP; returns the socket or -1.
int connect_to(int family, const char* host, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Large enough for either family, and zeroed so that the fields not set below, such as the IPv6
  // scope, are 0.
  sockaddr_storage addr{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host, &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &in4->sin_addr);
    len = sizeof *in4;
  }
  // The socket is blocking, so a return of 0 means the connection is established, though the
  // server may not have accepted it yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(OpenListener, DualStackSocketOnEphemeralPort) {
  if (!server::stack_support().ipv4_mapped_ipv6) GTEST_SKIP() << "no IPv4-mapped IPv6 on this host";
  // Port 0 lets the kernel pick a free port. The listener's address must then hold the port really
  // bound, not the 0 asked for.
  server::ListenResult opened = server::open_listener(":0");
  ASSERT_EQ(opened.error, "");
  server::Listener& listener = opened.listener;
  EXPECT_EQ(listener.family, AF_INET6);
  // With start position 0, rfind can match only at the beginning, which makes this a prefix test.
  EXPECT_EQ(listener.address.rfind("[::]:", 0), 0u) << listener.address;
  EXPECT_GT(port_of(listener.address), 0);
  // Zero is what lets IPv4 clients in through the IPv6 socket.
  EXPECT_EQ(int_option(listener.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
  EXPECT_EQ(int_option(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR), 1);
  EXPECT_TRUE(nonblocking_and_cloexec(listener.fd.get()));
}

TEST(OpenListener, Ipv4SocketNamesItsAddress) {
  // Naming the family overrides the automatic choice, so this runs on hosts with a dual stack as
  // well.
  server::ListenResult opened = server::open_listener(":0", AF_INET);
  ASSERT_EQ(opened.error, "");
  EXPECT_EQ(opened.listener.address.rfind("0.0.0.0:", 0), 0u) << opened.listener.address;
  EXPECT_GT(port_of(opened.listener.address), 0);
}

TEST(OpenListener, TakenPortGivesBindError) {
  // Has to stay open until the second attempt, since it is what holds the port.
  server::ListenResult first = server::open_listener(":0");
  ASSERT_EQ(first.error, "");
  std::string addr = ":" + std::to_string(port_of(first.listener.address));
  // SO_REUSEADDR does not help here: on Linux a port with a listening socket still refuses another
  // bind.
  server::ListenResult second = server::open_listener(addr);
  EXPECT_EQ(second.error, "listen tcp " + addr + ": bind: address already in use");
  EXPECT_FALSE(second.listener.fd);
}

TEST(OpenListener, RefusesAddressesOtherThanAPort) {
  // In turn: no colon, no port, not a number, above 65535, negative, a host before the colon, and
  // text after the digits.
  for (const char* addr : {"10001", ":", ":x", ":70000", ":-1", "localhost:80", ":80x"}) {
    SCOPED_TRACE(addr);
    server::ListenResult opened = server::open_listener(addr);
    // Only the start of the message is fixed, with the address repeated as given; the reason after
    // it may vary.
    EXPECT_EQ(opened.error.rfind(std::string("listen tcp ") + addr + ": ", 0), 0u) << opened.error;
    EXPECT_FALSE(opened.listener.fd);
  }
}

// What the accept loop handed over, seen from the test thread.
struct Accepted {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> options;  // one summary per connection

  bool wait_for(std::size_t n) {
    std::unique_lock guard(lock);
    // The condition is checked before sleeping, so a connection that arrived earlier is not
    // missed. After five seconds the result is false, and a broken loop fails the test instead of
    // hanging it.
    return changed.wait_for(guard, 5s, [&] { return options.size() >= n; });
  }
};

TEST(LoopAcceptors, TuneConnectionsFromBothFamiliesAndEndOnListenerFailure) {
  if (!server::stack_support().ipv4_mapped_ipv6) GTEST_SKIP() << "no IPv4-mapped IPv6 on this host";
  server::ListenResult opened = server::open_listener(":0");
  ASSERT_EQ(opened.error, "");
  // Borrowed for the shutdown below; the listener still owns the descriptor.
  const int listen_fd = opened.listener.fd.get();
  const int port = port_of(opened.listener.address);
  const std::string address = opened.listener.address;

  // Declared before the workers and so destroyed after them, because the callback writes to it
  // from a loop thread.
  Accepted accepted;
  server::Workers workers(1);
  server::LoopAcceptors acceptors(opened.listener, [&](sys::LoopContext&, int fd,
                                                       const sockaddr_storage& peer) {
    // The peer as the accept call gave it, without the client's port.
    std::string from = http::format_peer_address(peer);
    from.resize(from.rfind(':'));
    std::string summary = "nodelay=" + std::to_string(int_option(fd, IPPROTO_TCP, TCP_NODELAY)) +
                          " keepalive=" + std::to_string(int_option(fd, SOL_SOCKET, SO_KEEPALIVE)) +
                          " idle=" + std::to_string(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE)) +
                          " interval=" + std::to_string(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL)) +
                          (nonblocking_and_cloexec(fd) ? " nonblock cloexec" : " blocking") + " from=" + from;
    ::close(fd);
    // Taken only after the socket queries, so the test thread is not held up by them.
    std::lock_guard guard(accepted.lock);
    accepted.options.push_back(summary);
    accepted.changed.notify_all();
  });
  acceptors.start(workers.loop(0));

  int v4 = connect_to(AF_INET, "127.0.0.1", port);
  EXPECT_GE(v4, 0) << "IPv4 client refused";
  // Waiting for the first connection before making the second fixes the order of the summaries
  // compared below.
  bool got_v4 = accepted.wait_for(1);
  int v6 = connect_to(AF_INET6, "::1", port);
  EXPECT_GE(v6, 0) << "IPv6 client refused";
  bool got_v6 = accepted.wait_for(2);
  EXPECT_TRUE(got_v4 && got_v6);

  // A listener that fails ends accepting with the accept error; shutting it
  // down makes accept refuse with EINVAL, which plain accept reports too.
  ::shutdown(listen_fd, SHUT_RDWR);
  // The message names accept, not accept4, because EINVAL from accept4 leads to a second try with
  // plain accept.
  EXPECT_EQ(acceptors.wait_for_failure(), "accept tcp " + address + ": accept: invalid argument");

  const std::string tuned = "nodelay=1 keepalive=1 idle=15 interval=15 nonblock cloexec";
  // Read without the lock: accepting has ended, so the callback adds nothing more.
  EXPECT_EQ(accepted.options, (std::vector<std::string>{tuned + " from=127.0.0.1", tuned + " from=[::1]"}));
  if (v4 >= 0) ::close(v4);
  if (v6 >= 0) ::close(v6);
}

}  // namespace
