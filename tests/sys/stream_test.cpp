// The stream over its in-memory twin: arrivals read one at a time, and the
// output queue sent by the pump whole and in order at every split, however
// few bytes the peer takes at a time.
#include "sys/stream.h"

#include "sys/blocking_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace sys {
namespace {

// A file whose bytes spell out their own offsets, as an open descriptor.
class OffsetFile {
 public:
  explicit OffsetFile(std::size_t size) : fd_(::memfd_create("region", MFD_CLOEXEC)) {
    for (std::size_t i = 0; content_.size() < size; i += 8) {
      char word[16];
      std::snprintf(word, sizeof word, "%07zu ", i);
      content_ += word;
    }
    content_.resize(size);
    EXPECT_EQ(::pwrite(fd_, content_.data(), size, 0), static_cast<ssize_t>(size));
  }
  ~OffsetFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string bytes(std::size_t offset, std::size_t length) const { return content_.substr(offset, length); }
  void truncate(off_t size) { EXPECT_EQ(::ftruncate(fd_, size), 0); }

 private:
  int fd_;
  std::string content_;
};

// A stream on a loop that the test runs by hand.
struct MemoryStream {
  asio::io_context io;
  MemoryPipe pipe;
  Stream stream{LoopContext::of(io), pipe};

  // Flushes on a task of its own, taking what the pipe holds between turns
  // of the loop, until the flush is over; returns everything sent.
  std::string flush_and_read() {
    bool done = false;
    asio::co_spawn(
        io,
        [](Stream& s, bool& done) -> asio::awaitable<void> {
          co_await s.flush();
          done = true;
        }(stream, done),
        asio::detached);
    std::string out;
    for (int rounds = 0; rounds < 10'000'000; ++rounds) {
      io.restart();
      while (io.poll() > 0) {
      }
      out += pipe.take_output();
      if (done) break;
      // A read on a blocking thread comes back through the loop's queue.
      if (blocking_calls_in_flight() > 0) io.run_one_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done) << "the flush never ended";
    return out;
  }
};

TEST(MemoryStream, ReadsTakeOneArrivalAtATimeUntilTheEnd) {
  MemoryStream m;
  EXPECT_EQ(m.stream.receive_now(), 0u);
  m.pipe.send("abc");
  m.pipe.send("de");
  EXPECT_EQ(m.stream.receive_now(), 3u);
  EXPECT_EQ(m.stream.receive_now(1), 1u);
  EXPECT_EQ(m.stream.buffered(), "abcd");
  m.stream.consume(4);
  ASSERT_TRUE(m.stream.put("123"));
  ASSERT_TRUE(m.stream.flush_now());
  EXPECT_EQ(m.stream.receive_now(), 1u);
  EXPECT_EQ(m.stream.buffered(), "e");
  EXPECT_EQ(m.stream.receive_now(), 0u);
  EXPECT_FALSE(m.stream.input_ended());
  m.pipe.close_input();
  EXPECT_EQ(m.stream.receive_now(), 0u);
  EXPECT_TRUE(m.stream.input_ended());
  // The output position at each read shows what was written before it.
  EXPECT_EQ(m.pipe.output_at_reads(), (std::vector<std::size_t>{0, 0, 3}));
}

TEST(MemoryStream, EveryPieceArrivesWholeAndInOrderAtEverySplit) {
  const OffsetFile file(40000);
  const std::string lent = std::string(5000, 'L') + "end of lent";
  const std::string expected =
      "head;" + lent + file.bytes(100, 300) + ";mid;" + file.bytes(1000, 30000) + ";tail";
  std::vector<std::size_t> splits;
  for (std::size_t k = 1; k <= 300; ++k) splits.push_back(k);
  for (std::size_t k = 301; k <= expected.size(); k = k * 5 / 4 + 7) splits.push_back(k);
  splits.push_back(expected.size());
  for (std::size_t k : splits) {
    SCOPED_TRACE("the peer takes " + std::to_string(k) + " bytes at a time");
    MemoryStream m;
    m.pipe.limit_output(k);
    // Copied bytes, lent bytes, a small region (read into the buffer), more
    // copies, a large region (sent from the file), and copies again.
    ASSERT_TRUE(m.stream.put("head;"));
    ASSERT_TRUE(m.stream.put_view(lent));
    ASSERT_TRUE(m.stream.put_region(file.fd(), 100, 300));
    ASSERT_TRUE(m.stream.put(";mid;"));
    ASSERT_TRUE(m.stream.put_region(file.fd(), 1000, 30000));
    ASSERT_TRUE(m.stream.put(";tail"));
    if (k < expected.size()) {
      EXPECT_FALSE(m.stream.flush_now());
    }
    std::string out = m.pipe.take_output();
    out += m.flush_and_read();
    EXPECT_TRUE(out == expected) << "sent " << out.size() << " of " << expected.size() << " bytes";
    EXPECT_FALSE(m.stream.output_queued());
    EXPECT_EQ(m.stream.take_output_cut(), 0);
    if (testing::Test::HasFailure()) break;
  }
}

TEST(MemoryStream, AFileThatShrankCutsItsRegionAndWhatFollows) {
  // Read into the buffer, or sent from the file; from local storage, or read
  // on a blocking thread from storage that may wait.
  for (const StorageKind kind : {StorageKind::local, StorageKind::may_wait})
    for (const std::size_t size : {200u, 40000u, 300000u}) {
      SCOPED_TRACE(std::to_string(size) + (kind == StorageKind::local ? " local" : " may wait"));
      OffsetFile file(size);
      file.truncate(static_cast<off_t>(size / 2));
      MemoryStream m;
      ASSERT_TRUE(m.stream.put("head;"));
      ASSERT_TRUE(
          m.stream.put_region(file.fd(), 0, static_cast<std::int64_t>(size), {device_queue(1), kind}));
      ASSERT_TRUE(m.stream.put_view(";after"));
      EXPECT_EQ(m.flush_and_read(), "head;" + file.bytes(0, size / 2));
      EXPECT_EQ(m.stream.take_output_cut(), static_cast<std::int64_t>(size - size / 2 + 6));
      EXPECT_EQ(m.stream.take_output_cut(), 0) << "counted once";
    }
}

TEST(MemoryStream, AWriteFailureDropsTheQueueAndIsKept) {
  MemoryStream m;
  m.pipe.limit_output(4);
  ASSERT_TRUE(m.stream.put("0123456789"));
  EXPECT_FALSE(m.stream.flush_now());
  EXPECT_EQ(m.pipe.take_output(), "0123");
  m.stream.shutdown_send();  // what the peer would see as a broken pipe
  EXPECT_EQ(m.flush_and_read(), "");
  EXPECT_EQ(m.stream.write_error(), std::errc::broken_pipe);
  EXPECT_FALSE(m.stream.output_queued());
  // Later output is dropped at the next flush.
  ASSERT_TRUE(m.stream.put("more"));
  EXPECT_TRUE(m.stream.flush_now());
  EXPECT_FALSE(m.stream.output_queued());
}

TEST(MemoryStream, TheQueueSaysWhenItIsFull) {
  MemoryStream m;
  const std::string big(m.stream.room(), 'b');  // the whole output buffer
  EXPECT_TRUE(m.stream.put(big));
  EXPECT_FALSE(m.stream.put("x")) << "the buffer is full";
  EXPECT_EQ(m.stream.reserve(1), nullptr);
  for (std::size_t i = 1; i < Stream::kMaxPieces; ++i) EXPECT_TRUE(m.stream.put_view("v"));
  EXPECT_EQ(m.stream.free_pieces(), 0u);
  EXPECT_FALSE(m.stream.put_view("v"));
  EXPECT_FALSE(m.stream.put_region(0, 0, 1));
  EXPECT_EQ(m.flush_and_read(), big + std::string(Stream::kMaxPieces - 1, 'v'));
  EXPECT_EQ(m.stream.free_pieces(), Stream::kMaxPieces);
  EXPECT_TRUE(m.stream.put("x"));
}

}  // namespace
}  // namespace sys
