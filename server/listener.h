// The listening socket and the accept loop. Opening uses raw system calls
// in a fixed order so that each failure names the call that failed; the
// accept loop backs off while descriptors run out and ends only on an error
// that retrying cannot cure.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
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

// The system calls the accept loop makes; tests replace them to script
// failures.
struct AcceptSystem {
  std::function<int(int fd, sockaddr* addr, socklen_t* len, int flags)> accept4;
  std::function<int(int fd, sockaddr* addr, socklen_t* len)> accept;
  // Returns once the listener is readable (or in error).
  std::function<void(int fd)> wait_readable;
  std::function<void(std::chrono::milliseconds)> sleep_for;
  // Whether a connection waits on the listener now (never waits itself).
  // Unset: one always does.
  std::function<bool(int fd)> connection_waiting;
};

// The real system calls.
const AcceptSystem& real_accept_system();

// Takes an accepted connection and its peer's address (family AF_UNSPEC when
// the accept call did not give it); owns the descriptor from then on.
using ConnectionTaker = std::function<void(int fd, const sockaddr_storage& peer)>;

// Accepts connections until an error that is not temporary, handing each one
// (non-blocking, close-on-exec, and with the listener's TCP_NODELAY and 15s
// keep-alive) to on_connection. Closes the listener and returns the accept
// error's text.
std::string run_accept_loop(Listener& listener, const ConnectionTaker& on_connection,
                            const AcceptSystem& system = real_accept_system());

// Opens the listener for addr and runs the accept loop on it; returns only
// with the failure's text.
std::string listen_and_serve(std::string_view addr, const ConnectionTaker& on_connection);

}  // namespace server
