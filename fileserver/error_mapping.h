// How a failed open or status read of a requested entry is answered.
#pragma once

#include <string_view>

namespace fileserver {

// The status and message of the plain-text error reply for a failure.
struct ErrorAnswer {
  int status;
  std::string_view message;
  friend bool operator==(const ErrorAnswer&, const ErrorAnswer&) = default;
};

// Maps an error number: no such entry 404, no permission 403, anything else 500.
ErrorAnswer answer_for_errno(int err);

// Refines the error number of a failed open of path (relative to root_fd, or
// to the working directory for AT_FDCWD) that is neither a missing entry nor a
// refusal: the path's prefixes are looked at in turn, and one that exists
// without being a directory makes the failure a missing entry (ENOENT). A
// prefix that cannot be looked at keeps err.
int refine_open_error(int root_fd, std::string_view path, int err);

}  // namespace fileserver
