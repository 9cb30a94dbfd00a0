// The listening socket and accepting on it. Opening uses raw system calls
// in a fixed order so that each failure names the call that failed;
// accepting backs off while descriptors run out and ends only on an error
// that retrying cannot cure (the worker loops accept: loop_acceptors.h).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sys/descriptor.h"

namespace server {

// What the host's network stack offers, found once per process.
struct StackSupport {
  bool ipv4 = false;              // an IPv4 TCP socket can be created
  bool ipv4_mapped_ipv6 = false;  // an IPv6 socket can bind ::ffff:127.0.0.1
};

// Probes the stack on first use and returns the same answer afterwards.
const StackSupport& stack_support();

// AF_INET6 (one dual-stack socket) unless only IPv4 works, then AF_INET.
int choose_listen_family(const StackSupport& support);

// The backlog that the text of /proc/sys/net/core/somaxconn gives (nullopt:
// the file could not be read): the first number, or 128 when it is missing,
// 0, or 16777215 and more.
int parse_somaxconn(std::optional<std::string_view> file_text);

// The backlog cut to 65535 unless the kernel release (e.g. "6.1.0-18-amd64";
// nullopt: unknown) is 4.1 or later, which takes larger values.
int cap_backlog_for_kernel(int backlog, std::optional<std::string_view> kernel_release);

// The listen backlog of this host, read once per process.
int listen_backlog();

// An open listening socket.
struct Listener {
  sys::Descriptor fd;
  int family = AF_UNSPEC;
  std::string address;  // local address as bound, e.g. "[::]:10001" or "0.0.0.0:10001"
  // Connections are handed over once their first bytes are in.
  bool deferred = false;
};

// A listener, or the listen error's text when opening failed.
struct ListenResult {
  Listener listener;
  std::string error;  // empty on success
};

// Opens a non-blocking listener on every local address for `addr`, which is
// ":<port>" (port 0 picks a free one), in the family the stack suggests.
ListenResult open_listener(std::string_view addr);

// The same in the given family (AF_INET6 or AF_INET).
ListenResult open_listener(std::string_view addr, int family);

// "[host]:port" for IPv6, "host:port" for IPv4.
std::string format_socket_address(const sockaddr* address);

// The next accept delay after a temporary failure: 5ms at first, then twice
// the last one, at most 1s.
std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds delay);

// A duration as the back-off line writes it: "5ms", "640ms", "1s", "1.5s".
std::string format_duration(std::chrono::milliseconds delay);

// Whether an accept failure with this error number is retried with back-off.
bool is_temporary_accept_error(int err);

// The system calls an accept makes; tests replace them to script failures.
struct AcceptSystem {
  std::function<int(int fd, sockaddr* addr, socklen_t* len, int flags)> accept4;
  std::function<int(int fd, sockaddr* addr, socklen_t* len)> accept;
  // Whether a connection waits on the listener now (never waits itself).
  // Unset: one always does.
  std::function<bool(int fd)> connection_waiting;
};

// The real system calls.
const AcceptSystem& real_accept_system();

// The back-off of every thread that accepts on one listener: one sequence of
// delays for the process, one log line per failed accept, and while it runs,
// one attempt at a time. Cheap while accepting succeeds.
class AcceptBackOff {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether the caller may call accept now. While backing off, the answer is
  // yes for one caller at a time once the delay is over; that caller then
  // reports its outcome with one of the calls below.
  bool may_try(Clock::time_point now);
  // A temporary failure: logs the line with the next delay, and returns it.
  std::chrono::milliseconds failed(const std::string& error, Clock::time_point now);
  // A connection came: the sequence starts again.
  void succeeded();
  // The attempt found nothing to take (or the same call is to be made again).
  void came_to_nothing();
  // Until when accepting waits (a past time when it need not).
  Clock::time_point paused_until() const;

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> backing_off_{false};
  bool trying_ = false;
  std::chrono::milliseconds delay_{0};
  Clock::time_point paused_until_{};
};

// What one accept call came to.
struct AcceptOutcome {
  enum class Kind {
    accepted,         // fd and peer hold the connection
    again,            // interrupted or aborted: call again at once
    nothing_waiting,  // wait until the listener is readable
    back_off,         // a temporary failure, logged: wait delay
    failed,           // error holds the text; accepting is over
  };
  Kind kind = Kind::again;
  int fd = -1;
  sockaddr_storage peer{};
  std::chrono::milliseconds delay{0};
  std::string error;
};

// One accept call on the listener (two where the kernel lacks accept4), the
// connection non-blocking, close-on-exec, and with the listener's TCP_NODELAY
// and 15s keep-alive. Reports the outcome to back_off.
AcceptOutcome accept_once(const Listener& listener, AcceptBackOff& back_off,
                          const AcceptSystem& system = real_accept_system());

}  // namespace server
