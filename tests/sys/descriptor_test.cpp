/*
 * Checks who closes a file descriptor and when, through an owner that is destroyed, moved, reset
 * or released. The tests take real descriptors from a pipe and ask the kernel whether the number
 * is still open. The kernel hands out the lowest free number again, so a check that a number is
 * closed has to come before anything else is opened.
 */
#include "sys/descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A fresh open descriptor (the read end of a pipe whose write end is closed).
int open_one() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  ::close(ends[1]);
  return ends[0];
}

TEST(Descriptor, ClosesOnEveryWayOut) {
  {
    SCOPED_TRACE("destruction");
    const int fd = open_one();
    { sys::Descriptor owner(fd); }
    EXPECT_FALSE(is_open(fd));
  }
  {
    SCOPED_TRACE("move assignment closes the one held before");
    const int old_fd = open_one();
    // The first pipe's write end is closed already, so its number may come back here, but the two
    // read ends are open together and differ.
    const int new_fd = open_one();
    sys::Descriptor owner(old_fd);
    owner = sys::Descriptor(new_fd);
    EXPECT_FALSE(is_open(old_fd));
    EXPECT_TRUE(is_open(new_fd));
    EXPECT_EQ(owner.get(), new_fd);
  }
  {
    SCOPED_TRACE("reset, with and without a new descriptor");
    const int first = open_one();
    const int second = open_one();
    sys::Descriptor owner(first);
    owner.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(owner.get(), second);
    owner.reset();
    EXPECT_FALSE(is_open(second));
    EXPECT_FALSE(owner);
  }
  {
    SCOPED_TRACE("an exception leaving the scope");
    const int fd = open_one();
    // Unwinding destroys the owner before the handler is entered, so the check below sees the
    // result.
    try {
      sys::Descriptor owner(fd);
      throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(is_open(fd));
  }
}

TEST(Descriptor, MovesAndReleasesWithoutClosing) {
  const int fd = open_one();
  sys::Descriptor first(fd);
  sys::Descriptor second(std::move(first));
  EXPECT_FALSE(first);
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), fd);
  EXPECT_TRUE(is_open(fd));

  second = std::move(second);  // moving onto itself keeps it
  EXPECT_EQ(second.get(), fd);
  EXPECT_TRUE(is_open(fd));

  EXPECT_EQ(second.release(), fd);
  EXPECT_FALSE(second);
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(Descriptor, EmptyOwnerClosesNothing) {
  sys::Descriptor none;
  EXPECT_FALSE(none);
  // The open fails with -1, which the owner takes for empty.
  sys::Descriptor failed_open(::open("/nonexistent/file", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(failed_open);
  failed_open.reset();
  EXPECT_EQ(failed_open.get(), -1);
}

}  // namespace
