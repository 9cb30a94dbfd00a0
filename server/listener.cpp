#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/utsname.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <utility>

#include "sys/ascii.h"
#include "sys/errno_text.h"
#include "sys/io.h"
#include "sys/log_sink.h"

namespace server {

namespace {

constexpr int kDefaultBacklog = 128;
constexpr long kBacklogTooLarge = 16777215;  // implausible: the default is used instead
constexpr int kOldKernelBacklogCap = 65535;  // kernels before 4.1 keep the backlog in 16 bits
constexpr int kKeepAliveSeconds = 15;

bool is_field_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value);
}

// A stream socket, non-blocking and close-on-exec; on failure none, with the
// name of the failed call in `syscall` and errno set.
sys::Descriptor open_stream_socket(int family, const char*& syscall) {
  syscall = "socket";
  sys::Descriptor fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd || (errno != EPROTONOSUPPORT && errno != EINVAL)) return fd;
  // A kernel that does not take the flags in socket(): set them afterwards.
  fd.reset(::socket(family, SOCK_STREAM, 0));
  if (!fd) return fd;
  if (std::error_code error = sys::set_nonblocking_cloexec(fd.get())) {
    fd.reset();
    errno = error.value();
    syscall = "setnonblock";
  }
  return fd;
}

StackSupport probe_stack() {
  StackSupport support;
  support.ipv4 = static_cast<bool>(sys::Descriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  sys::Descriptor fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd) {
    set_int_option(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = 0;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    support.ipv4_mapped_ipv6 =
        ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&mapped), sizeof mapped) == 0;
  }
  return support;
}

std::optional<std::string> read_first_line(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  if (!std::getline(in, line)) return std::string();
  return line;
}

std::optional<std::string> kernel_release() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  return std::string(names.release);
}

// The port of a listen address ":<port>"; nullopt when it is not of that form.
std::optional<std::uint16_t> parse_listen_port(std::string_view addr) {
  if (addr.size() < 2 || addr.front() != ':') return std::nullopt;
  std::string_view digits = addr.substr(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool connection_waiting_now(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&entry, 1, 0)) < 0 && errno == EINTR) {
  }
  // A listener in error counts as waiting: the accept call reports it.
  return ready != 0;
}

// The options every connection gets, set on the listener: the connections it
// accepts inherit them. Failures leave connections usable, so they are ignored.
void set_connection_options(int fd) {
  set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  set_int_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
  set_int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
}

}  // namespace

const StackSupport& stack_support() {
  static const StackSupport support = probe_stack();
  return support;
}

int choose_listen_family(const StackSupport& support) {
  return support.ipv4_mapped_ipv6 || !support.ipv4 ? AF_INET6 : AF_INET;
}

int parse_somaxconn(std::optional<std::string_view> file_text) {
  if (!file_text) return kDefaultBacklog;
  std::string_view line = file_text->substr(0, file_text->find('\n'));
  std::size_t start = 0;
  while (start < line.size() && is_field_separator(line[start])) ++start;
  long value = 0;
  std::size_t i = start;
  for (; i < line.size() && sys::is_digit(line[i]); ++i) {
    value = value * 10 + (line[i] - '0');
    if (value >= kBacklogTooLarge) return kDefaultBacklog;  // also stops overflow
  }
  if (i == start || value == 0) return kDefaultBacklog;
  return static_cast<int>(value);
}

int cap_backlog_for_kernel(int backlog, std::optional<std::string_view> kernel_release) {
  if (backlog <= kOldKernelBacklogCap) return backlog;
  // "major.minor..." with anything after the minor number ignored; a
  // release that does not start with a number counts as old.
  bool large_allowed = false;
  if (kernel_release) {
    const char* p = kernel_release->data();
    const char* end = p + kernel_release->size();
    int major = 0, minor = 0;
    auto major_end = std::from_chars(p, end, major);
    if (major_end.ec == std::errc()) {
      if (major_end.ptr != end && *major_end.ptr == '.') {
        if (std::from_chars(major_end.ptr + 1, end, minor).ec != std::errc()) minor = 0;
      }
      large_allowed = major > 4 || (major == 4 && minor >= 1);
    }
  }
  return large_allowed ? backlog : kOldKernelBacklogCap;
}

int listen_backlog() {
  static const int backlog = [] {
    std::optional<std::string> text = read_first_line("/proc/sys/net/core/somaxconn");
    int value = parse_somaxconn(text ? std::optional<std::string_view>(*text) : std::nullopt);
    std::optional<std::string> release = kernel_release();
    return cap_backlog_for_kernel(value, release ? std::optional<std::string_view>(*release) : std::nullopt);
  }();
  return backlog;
}

std::string format_socket_address(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = "";
  std::string out;
  if (address->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    out.append("[").append(host).append("]:").append(std::to_string(ntohs(in6->sin6_port)));
  } else if (address->sa_family == AF_INET) {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    out.append(host).append(":").append(std::to_string(ntohs(in4->sin_port)));
  }
  return out;
}

ListenResult open_listener(std::string_view addr) {
  return open_listener(addr, choose_listen_family(stack_support()));
}

ListenResult open_listener(std::string_view addr, int family) {
  ListenResult result;
  auto fail = [&](const char* syscall, int err) {
    ListenResult failed;
    failed.error = sys::format_socket_error("listen", addr, syscall, err);
    return failed;
  };

  std::optional<std::uint16_t> port = parse_listen_port(addr);
  if (!port) {
    result.error = "listen tcp " + std::string(addr) + ": address must be \":<port>\"";
    return result;
  }

  const char* syscall = "socket";
  sys::Descriptor listening = open_stream_socket(family, syscall);
  if (!listening) return fail(syscall, errno);
  const int fd = listening.get();

  // One socket for both families: IPv4 clients arrive as mapped addresses.
  // Some hosts forbid clearing the flag; the socket then serves IPv6 only.
  if (family == AF_INET6) set_int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);

  // A restart can bind the port at once, without waiting for TIME_WAIT.
  if (set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) < 0) return fail("setsockopt", errno);
  // Accepted connections inherit these from the listener, which saves four
  // system calls on every connection.
  set_connection_options(fd);
  // A connection is handed over once its first bytes are in, so that the
  // first read finds the request instead of registering to wait for it. One
  // that stays silent is handed over after a second all the same. Failure
  // leaves the first read to wait, as it would have.
  const bool deferred = set_int_option(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, 1) == 0;

  sockaddr_storage wildcard{};
  socklen_t wildcard_len = 0;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&wildcard);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(*port);
    wildcard_len = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&wildcard);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_ANY);
    in4->sin_port = htons(*port);
    wildcard_len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&wildcard), wildcard_len) < 0) return fail("bind", errno);
  if (::listen(fd, listen_backlog()) < 0) return fail("listen", errno);

  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) < 0)
    return fail("getsockname", errno);

  result.listener.fd = std::move(listening);
  result.listener.family = family;
  result.listener.address = format_socket_address(reinterpret_cast<const sockaddr*>(&bound));
  result.listener.deferred = deferred;
  return result;
}

std::chrono::milliseconds next_accept_delay(std::chrono::milliseconds delay) {
  using std::chrono::milliseconds;
  constexpr milliseconds first{5}, longest{1000};
  if (delay <= milliseconds::zero()) return first;
  return delay >= longest / 2 ? longest : delay * 2;
}

std::string format_duration(std::chrono::milliseconds delay) {
  long long ms = delay.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out.push_back('-');
    ms = -ms;
  }
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  out += std::to_string(ms / 1000);
  if (long long frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac + 1000).substr(1);  // three digits
    while (digits.back() == '0') digits.pop_back();
    out.append(".").append(digits);
  }
  return out + "s";
}

bool is_temporary_accept_error(int err) {
  return err == EINTR || err == EMFILE || err == ENFILE || err == EAGAIN || err == EWOULDBLOCK ||
         err == ETIMEDOUT;
}

const AcceptSystem& real_accept_system() {
  static const AcceptSystem system{
      [](int fd, sockaddr* addr, socklen_t* len, int flags) { return ::accept4(fd, addr, len, flags); },
      [](int fd, sockaddr* addr, socklen_t* len) { return ::accept(fd, addr, len); },
      &connection_waiting_now,
  };
  return system;
}

bool AcceptBackOff::may_try(Clock::time_point now) {
  if (!backing_off_.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(mutex_);
  if (!backing_off_.load(std::memory_order_relaxed)) return true;
  if (trying_ || now < paused_until_) return false;
  trying_ = true;
  return true;
}

std::chrono::milliseconds AcceptBackOff::failed(const std::string& error, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  delay_ = next_accept_delay(delay_);
  paused_until_ = now + delay_;
  trying_ = false;
  backing_off_.store(true, std::memory_order_release);
  // Under the lock: the lines come in the order of their delays.
  sys::log_line("http: Accept error: " + error + "; retrying in " + format_duration(delay_));
  return delay_;
}

void AcceptBackOff::succeeded() {
  if (!backing_off_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  delay_ = std::chrono::milliseconds::zero();
  trying_ = false;
  backing_off_.store(false, std::memory_order_release);
}

void AcceptBackOff::came_to_nothing() {
  if (!backing_off_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  trying_ = false;
}

AcceptBackOff::Clock::time_point AcceptBackOff::paused_until() const {
  if (!backing_off_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mutex_);
  return paused_until_;
}

AcceptOutcome accept_once(const Listener& listener, AcceptBackOff& back_off, const AcceptSystem& system) {
  AcceptOutcome out;
  const char* syscall = "accept4";
  socklen_t peer_len = sizeof out.peer;
  sys::Descriptor accepted(system.accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&out.peer),
                                          &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!accepted && (errno == ENOSYS || errno == EINVAL || errno == EACCES || errno == EFAULT)) {
    // A kernel without accept4 (or one that refuses it): take the
    // connection plainly and set its flags afterwards.
    syscall = "accept";
    peer_len = sizeof out.peer;
    accepted.reset(system.accept(listener.fd.get(), reinterpret_cast<sockaddr*>(&out.peer), &peer_len));
    // Without the flags this one connection is unusable; the listener is fine.
    if (accepted && sys::set_nonblocking_cloexec(accepted.get())) {
      back_off.came_to_nothing();
      return out;
    }
  }
  if (accepted) {
    back_off.succeeded();
    out.kind = AcceptOutcome::Kind::accepted;
    out.fd = accepted.release();
    return out;
  }
  const int err = errno;
  if (err == EINTR || err == ECONNABORTED) {
    back_off.came_to_nothing();
    return out;
  }
  // The call takes a descriptor before it looks for a connection: short of
  // descriptors with none waiting, nothing was refused yet.
  const bool short_of_descriptors = err == EMFILE || err == ENFILE;
  if (err == EAGAIN || err == EWOULDBLOCK ||
      (short_of_descriptors && system.connection_waiting && !system.connection_waiting(listener.fd.get()))) {
    back_off.came_to_nothing();
    out.kind = AcceptOutcome::Kind::nothing_waiting;
    return out;
  }
  out.error = sys::format_socket_error("accept", listener.address, syscall, err);
  if (is_temporary_accept_error(err)) {
    out.kind = AcceptOutcome::Kind::back_off;
    out.delay = back_off.failed(out.error, AcceptBackOff::Clock::now());
    return out;
  }
  back_off.came_to_nothing();
  out.kind = AcceptOutcome::Kind::failed;
  return out;
}

}  // namespace server
