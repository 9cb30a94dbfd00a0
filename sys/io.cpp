#include "sys/io.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

namespace sys {

namespace {

// A signal that lands during a call is no failure: the call is made again.
template <typename Call>
ssize_t retry_interrupted(Call call) {
  ssize_t n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  return n;
}

std::error_code last_error() { return {errno, std::system_category()}; }

// The largest count one sendfile takes, below what the kernel allows.
constexpr std::int64_t kSendFileChunk = std::int64_t{1} << 30;

class SysCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sys"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::file_ended_early: return "file ended early";
    }
    return "sys error " + std::to_string(value);
  }
};

// Writes the pair with gathered calls until it is all out or a call fails.
// write_gathered(iov, count) makes one call and returns what it returned.
template <typename WriteGathered>
IoResult write_pair(std::string_view first, std::string_view second, WriteGathered write_gathered) {
  IoResult result;
  while (!first.empty() || !second.empty()) {
    iovec iov[2];
    int parts = 0;
    for (std::string_view part : {first, second}) {
      if (!part.empty()) iov[parts++] = {const_cast<char*>(part.data()), part.size()};
    }
    const ssize_t n = retry_interrupted([&] { return write_gathered(iov, parts); });
    if (n < 0) {
      result.error = last_error();
      break;
    }
    result.count += static_cast<std::size_t>(n);
    advance(first, second, static_cast<std::size_t>(n));
  }
  return result;
}

}  // namespace

const std::error_category& error_category() {
  static const SysCategory category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), error_category()}; }

namespace {

// Whether error is the error number err, as a system call (or the in-memory
// twin, in the generic category) reports it. Asked after most calls: a
// comparison with a std::errc would ask the category through virtual calls.
bool is_errno(std::error_code error, int err) {
  if (error.value() != err) return false;
  static const std::error_category& system = std::system_category();
  static const std::error_category& generic = std::generic_category();
  return error.category() == system || error.category() == generic;
}

}  // namespace

bool would_block(std::error_code error) { return is_errno(error, EAGAIN); }

IoResult read_some(int fd, std::span<char> to) {
  const ssize_t n = retry_interrupted([&] { return ::read(fd, to.data(), to.size()); });
  if (n < 0) return {0, last_error()};
  return {static_cast<std::size_t>(n), {}};
}

IoResult receive_some(int socket, std::span<char> to) {
  const ssize_t n = retry_interrupted([&] { return ::recv(socket, to.data(), to.size(), MSG_DONTWAIT); });
  if (n < 0) return {0, last_error()};
  return {static_cast<std::size_t>(n), {}};
}

IoResult read_at(int fd, std::span<char> to, std::int64_t offset) {
  IoResult result;
  while (result.count < to.size()) {
    const std::size_t got = result.count;
    const ssize_t n = retry_interrupted([&] {
      return ::pread(fd, to.data() + got, to.size() - got,
                     static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    });
    if (n < 0) {
      result.error = last_error();
      break;
    }
    if (n == 0) break;  // the end of the file
    result.count += static_cast<std::size_t>(n);
  }
  return result;
}

IoResult read_at_nowait(int fd, std::span<char> to, std::int64_t offset) {
  IoResult result;
  while (result.count < to.size()) {
    const std::size_t got = result.count;
    iovec part{to.data() + got, to.size() - got};
    const ssize_t n = retry_interrupted([&] {
      return ::preadv2(fd, &part, 1, static_cast<off_t>(offset + static_cast<std::int64_t>(got)), RWF_NOWAIT);
    });
    if (n < 0) {
      result.error = last_error();
      break;
    }
    if (n == 0) break;  // the end of the file
    result.count += static_cast<std::size_t>(n);
  }
  return result;
}

bool must_wait_for_storage(std::error_code error) {
  return is_errno(error, EAGAIN) || is_errno(error, EOPNOTSUPP) || crosses_mount(error);
}

bool crosses_mount(std::error_code error) { return is_errno(error, EXDEV); }

namespace {

// Whether the kernel knows openat2 (and its RESOLVE_CACHED); settled at the
// first try.
std::atomic<bool> openat2_known{true};

long call_openat2(int dirfd, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  return retry_interrupted([&] { return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how); });
}

}  // namespace

int open_cached(int dirfd, const char* path, int flags, std::error_code& error) {
  if (openat2_known.load(std::memory_order_relaxed)) {
    const long fd = call_openat2(dirfd, path, flags, RESOLVE_CACHED | RESOLVE_NO_XDEV);
    if (fd >= 0) return static_cast<int>(fd);
    error = last_error();
    if (error != std::errc::function_not_supported && error != std::errc::invalid_argument) return -1;
    // An older kernel: without a way to open without waiting, every open
    // goes to a blocking thread. (EINVAL could also be the flags': the
    // blocking open then reports it for itself.)
    if (error == std::errc::function_not_supported) openat2_known.store(false, std::memory_order_relaxed);
  }
  error = std::make_error_code(std::errc::resource_unavailable_try_again);
  return -1;
}

int open_within_mount(int dirfd, const char* path, int flags, std::error_code& error) {
  if (openat2_known.load(std::memory_order_relaxed)) {
    const long fd = call_openat2(dirfd, path, flags, RESOLVE_NO_XDEV);
    if (fd >= 0) return static_cast<int>(fd);
    error = last_error();
    if (error != std::errc::function_not_supported) return -1;
    openat2_known.store(false, std::memory_order_relaxed);
  }
  // A kernel without openat2 cannot keep the way on one mount.
  return open_at(dirfd, path, flags, error);
}

int open_at(int dirfd, const char* path, int flags, std::error_code& error) {
  const int fd = retry_interrupted([&] { return ::openat(dirfd, path, flags | O_CLOEXEC); });
  if (fd < 0) error = last_error();
  return fd;
}

namespace {

// The arguments and answer of the cachestat call (its header is newer than
// this system's C library).
struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};
struct Cachestat {
  std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
};
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif

std::atomic<bool> cachestat_known{true};

}  // namespace

bool pages_cached(int fd, std::int64_t offset, std::int64_t length) {
  if (length <= 0 || !cachestat_known.load(std::memory_order_relaxed)) return true;
  CachestatRange range{static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)};
  Cachestat stat{};
  if (::syscall(SYS_cachestat, fd, &range, &stat, 0) != 0) {
    if (errno == ENOSYS) cachestat_known.store(false, std::memory_order_relaxed);
    // A file the call cannot look at (not in the page cache at all, say)
    // is sent as before.
    return true;
  }
  constexpr std::uint64_t page = 4096;
  const std::uint64_t first = range.offset / page;
  const std::uint64_t last = (range.offset + range.length - 1) / page;
  // Pages past the end of the file count as missing; a region that reaches
  // beyond the end is sent all the same (it ends early).
  return stat.cached >= last - first + 1;
}

void load_pages(int fd, std::int64_t offset, std::int64_t length) {
  static thread_local std::unique_ptr<char[]> scratch(new char[65536]);
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, 65536));
    const IoResult r = read_at(fd, {scratch.get(), want}, offset);
    if (r.count < want) return;
    offset += static_cast<std::int64_t>(r.count);
    length -= static_cast<std::int64_t>(r.count);
  }
}

IoResult write_all(int fd, std::string_view first, std::string_view second) {
  return write_pair(first, second, [fd](const iovec* iov, int parts) { return ::writev(fd, iov, parts); });
}

IoResult send_all(int socket, std::string_view first, std::string_view second, More more) {
  const int flags = MSG_NOSIGNAL | (more == More::yes ? MSG_MORE : 0);
  return write_pair(first, second, [socket, flags](const iovec* iov, int parts) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(iov);
    message.msg_iovlen = static_cast<std::size_t>(parts);
    return ::sendmsg(socket, &message, flags);
  });
}

IoResult send_gathered(int socket, std::span<const std::string_view> parts, More more) {
  iovec iov[16];
  std::size_t count = 0;
  for (std::string_view part : parts) {
    if (count == std::size(iov)) break;
    if (!part.empty()) iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  const int flags = MSG_NOSIGNAL | (more == More::yes ? MSG_MORE : 0);
  const ssize_t n = retry_interrupted([&] { return ::sendmsg(socket, &message, flags); });
  if (n < 0) return {0, last_error()};
  return {static_cast<std::size_t>(n), {}};
}

void advance(std::string_view& first, std::string_view& second, std::size_t n) {
  const std::size_t from_first = std::min(n, first.size());
  first.remove_prefix(from_first);
  second.remove_prefix(std::min(n - from_first, second.size()));
}

IoResult send_file(int out_fd, int in_fd, std::int64_t offset, std::int64_t count) {
  IoResult result;
  off_t position = static_cast<off_t>(offset);
  while (count > 0) {
    const auto chunk = static_cast<std::size_t>(std::min(count, kSendFileChunk));
    const ssize_t n = retry_interrupted([&] { return ::sendfile(out_fd, in_fd, &position, chunk); });
    if (n < 0) {
      result.error = last_error();
      break;
    }
    if (n == 0) {
      // The file is shorter than the region: calling again would send
      // nothing again, forever.
      result.error = Errc::file_ended_early;
      break;
    }
    result.count += static_cast<std::size_t>(n);
    count -= n;
  }
  return result;
}

std::error_code set_nonblocking_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return last_error();
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return last_error();
  return {};
}

}  // namespace sys
