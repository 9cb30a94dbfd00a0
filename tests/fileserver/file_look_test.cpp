#include "fileserver/file_look.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <asio/io_context.hpp>

#include "support/file_tree.h"
#include "sys/loop_context.h"

namespace fileserver {
namespace {

// Looks made on a loop of the test's own; the loop's queued handlers end the turn.
class FileLookTest : public ::testing::Test {
 protected:
  ~FileLookTest() override { end_turn(); }

  LookPtr look(const std::string& path, std::uint64_t arrival) {
    return look_now(loop, root_, path, arrival);
  }
  void end_turn() {
    io.restart();
    io.poll();
  }
  std::uint64_t now() const { return loop.arrival_stamp(); }

  testing_support::FileTree tree;
  asio::io_context io;
  sys::LoopContext& loop = sys::LoopContext::of(io);
  ServedRoot root_{tree.root()};
  // Two requests in flight on this loop: looks are worth keeping.
  int in_flight = loop.requests_in_flight = 2;
};

TEST_F(FileLookTest, RequestsThatArrivedBeforeALookShareIt) {
  tree.write("a.txt", "first");
  const std::uint64_t arrived = now();
  const LookPtr one = look("a.txt", arrived);
  const LookPtr two = look("a.txt", arrived);
  ASSERT_TRUE(one);
  EXPECT_EQ(one, two);
  ASSERT_TRUE(one->content);
  EXPECT_EQ(*one->content, "first");
  EXPECT_EQ(one->status.st_size, 5);
}

// The change is made after the first look began and before the second
// request arrived: that request must see it.
TEST_F(FileLookTest, RequestThatArrivedAfterALookBeganLooksAgain) {
  tree.write("a.txt", "first");
  const LookPtr before = look("a.txt", now());
  tree.write("a.txt", "second!");
  const LookPtr after = look("a.txt", now());
  ASSERT_TRUE(after);
  EXPECT_NE(before, after);
  ASSERT_TRUE(after->content);
  EXPECT_EQ(*after->content, "second!");
  // The newer look still serves a request that arrived before the older one.
  EXPECT_EQ(look("a.txt", before->stamp - 1), after);
}

TEST_F(FileLookTest, OutcomesAreSharedAsWell) {
  // A name the kernel has seen go: its absence is in the caches, so the
  // look is made on the loop.
  tree.write("none.txt", "gone");
  ASSERT_EQ(::unlink(tree.path("none.txt").c_str()), 0);
  const std::uint64_t arrived = now();
  const LookPtr missing = look("none.txt", arrived);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error, ENOENT);
  EXPECT_EQ(look("none.txt", arrived), missing);
  tree.write("none.txt", "now here");
  const LookPtr found = look("none.txt", now());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->error, 0);
}

TEST_F(FileLookTest, LooksEndWithTheTurn) {
  tree.write("a.txt", "first");
  const std::uint64_t arrived = now();
  const LookPtr one = look("a.txt", arrived);
  end_turn();
  const LookPtr two = look("a.txt", arrived);
  EXPECT_NE(one, two);
}

TEST_F(FileLookTest, LastModifiedTextAndLargeFilesUnread) {
  tree.write("big.bin", std::string(kSharedContentBytes + 1, 'x'));
  tree.write("small.txt", "s");
  struct timespec times[2] = {{784111777, 0}, {784111777, 0}};  // Sun, 06 Nov 1994 08:49:37 GMT
  ASSERT_EQ(::utimensat(AT_FDCWD, tree.path("small.txt").c_str(), times, 0), 0);
  const std::uint64_t arrived = now();
  const LookPtr big = look("big.bin", arrived);
  const LookPtr small = look("small.txt", arrived);
  EXPECT_FALSE(big->content);
  EXPECT_EQ(small->last_modified(), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// A small range of a large file is read once per look and shared by the
// requests that ask for the same; the bytes are never replaced while the look
// lives (replies may still lend them), so another range reads the file itself.
TEST_F(FileLookTest, ASmallRangeIsSharedAndNeverReplaced) {
  std::string text(kSharedContentBytes * 4, '.');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  tree.write("big.txt", text);
  const LookPtr big = look("big.txt", now());
  ASSERT_TRUE(big);
  ASSERT_FALSE(big->content);
  const std::string* first = shared_part(*big, 1000, 1000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, text.substr(1000, 1000));
  EXPECT_EQ(shared_part(*big, 1000, 1000), first);
  EXPECT_EQ(shared_part(*big, 1000, 999), nullptr);
  EXPECT_EQ(shared_part(*big, 2000, 1000), nullptr);
  EXPECT_EQ(*first, text.substr(1000, 1000));
  EXPECT_EQ(shared_part(*big, 0, kSharedContentBytes + 1), nullptr);
}

TEST_F(FileLookTest, ASharedRangeEndsWhereTheFileEnds) {
  tree.write("big.txt", std::string(kSharedContentBytes * 2, 'x'));
  const LookPtr big = look("big.txt", now());
  ASSERT_TRUE(big);
  // The file shrinks after its look: the range gets the bytes it still has.
  ASSERT_EQ(::truncate(tree.path("big.txt").c_str(), kSharedContentBytes + 10), 0);
  const std::string* part = shared_part(*big, kSharedContentBytes, 100);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(*part, std::string(10, 'x'));
  EXPECT_EQ(shared_part(*big, kSharedContentBytes, 100), part);
}

// Last-Modified as sent: the time in whole seconds, and none for exactly
// the epoch, which counts as unset.
TEST_F(FileLookTest, LastModifiedIsUnsetOnlyForExactlyTheEpoch) {
  struct Case {
    std::int64_t seconds;
    long nanos;
    std::string text;  // empty: no Last-Modified
  };
  const Case cases[] = {
      {0, 0, ""},
      {0, 1, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, 999999999, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {-1, 500, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    const std::string name = "t" + std::to_string(c.seconds) + "." + std::to_string(c.nanos);
    SCOPED_TRACE(name);
    tree.write(name, "x");
    tree.set_mtime(name, c.seconds, c.nanos);
    const LookPtr l = look(name, now());
    ASSERT_TRUE(l);
    EXPECT_EQ(l->has_last_modified, !c.text.empty());
    EXPECT_EQ(l->last_modified(), c.text);
  }
}

TEST(FileLookAlone, ALoneRequestKeepsNoLook) {
  testing_support::FileTree tree;
  tree.write("a.txt", "first");
  const ServedRoot root(tree.root());
  asio::io_context io;
  sys::LoopContext& loop = sys::LoopContext::of(io);
  loop.requests_in_flight = 1;
  const std::uint64_t arrived = loop.arrival_stamp();
  const LookPtr one = look_now(loop, root, "a.txt", arrived);
  ASSERT_TRUE(one);
  EXPECT_NE(look_now(loop, root, "a.txt", arrived), one);
  EXPECT_EQ(io.poll(), 0u) << "nothing queued to end a turn that kept nothing";
}

// A turn over many distinct files keeps only so many looks.
TEST_F(FileLookTest, ATurnKeepsABoundedNumberOfLooks) {
  const std::uint64_t arrived = now();
  for (int i = 0; i < 100; ++i) tree.write("f" + std::to_string(i), "x");
  for (int i = 0; i < 100; ++i) look("f" + std::to_string(i), arrived);
  EXPECT_EQ(look("f0", arrived), look("f0", arrived)) << "an early look is still shared";
  const LookPtr late = look("f99", arrived);
  EXPECT_NE(look("f99", arrived), late) << "a look beyond the bound is not kept";
}

}  // namespace
}  // namespace fileserver
