/*
 * Pins the exact wording of error texts: the description of an error number by itself, and the
 * one-line message built around it for a failed socket call. A number without a description falls
 * back to "errno" and the number, and that fallback also ends the full message.
 */
#include "sys/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(DescribeErrno, GivesLowerCaseDescriptionOrNumber) {
  struct Row {
    int err;
    const char* text;
  };
  // The named rows take their numbers from the headers, while the bare ones hold where the
  // platform numbers its errors as Linux commonly does. 133 sits just past 132, the last one
  // described here, and 0 and -1 lie below the first.
  const Row rows[] = {
      {EPERM, "operation not permitted"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {EPROTO, "protocol error"},
      {EAFNOSUPPORT, "address family not supported by protocol"},
      {EADDRINUSE, "address already in use"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {ENOBUFS, "no buffer space available"},
      {ETIMEDOUT, "connection timed out"},
      // An abbreviation at the start keeps its capitals; one later on too.
      {73, "RFS specific error"},
      {132, "operation not possible due to RF-kill"},
      // Gaps in the numbering, and numbers past the described range.
      {41, "errno 41"},
      {58, "errno 58"},
      {133, "errno 133"},
      {150, "errno 150"},
      {0, "errno 0"},
      {-1, "errno -1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    EXPECT_EQ(sys::describe_errno(row.err), row.text);
  }
}

TEST(FormatSocketError, JoinsOperationAddressCallAndDescription) {
  EXPECT_EQ(sys::format_socket_error("listen", ":10001", "bind", EADDRINUSE),
            "listen tcp :10001: bind: address already in use");
  EXPECT_EQ(sys::format_socket_error("accept", "[::]:10001", "accept4", EMFILE),
            "accept tcp [::]:10001: accept4: too many open files");
  EXPECT_EQ(sys::format_socket_error("accept", "0.0.0.0:10001", "accept", 150),
            "accept tcp 0.0.0.0:10001: accept: errno 150");
}

}  // namespace
