/*
 * Loops over pread until the range is filled, leaving the descriptor's own file position alone.
 */
#include "http/file_read.h"

#include <unistd.h>

#include <cerrno>

namespace http {

std::size_t read_at(int fd, char* to, std::size_t n, std::int64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, to + got, n - got, static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    // A read interrupted by a signal is retried, not taken as a failure.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

}  // namespace http
