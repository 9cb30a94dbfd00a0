// The in-memory side of the transport: arrivals, the end of input, what the
// server writes and sends from files, and reads that wait for the peer.
#include "sys/transport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <asio/io_context.hpp>

namespace sys {
namespace {

std::string read(Transport& t, std::size_t size) {
  std::string out(size, '\0');
  const IoResult r = t.receive_some({out.data(), out.size()});
  EXPECT_FALSE(r.error) << r.error.message();
  out.resize(r.count);
  return out;
}

TEST(MemoryTransport, ReadsTakeOneArrivalAtATimeUntilTheEnd) {
  asio::io_context io;
  MemoryPipe pipe;
  Transport t(io.get_executor(), pipe);
  char byte;
  EXPECT_TRUE(would_block(t.receive_some({&byte, 1}).error));

  pipe.send("abc");
  pipe.send("de");
  EXPECT_EQ(read(t, 10), "abc");
  EXPECT_EQ(read(t, 1), "d");
  ASSERT_TRUE(t.send_all("12", "3", More::no).count == 3);
  EXPECT_EQ(read(t, 10), "e");
  EXPECT_TRUE(would_block(t.receive_some({&byte, 1}).error));
  pipe.close_input();
  EXPECT_EQ(read(t, 10), "");
  // The output length at each read shows what was written before it.
  EXPECT_EQ(pipe.output_at_reads(), (std::vector<std::size_t>{0, 0, 3}));
}

TEST(MemoryTransport, WritesAndFileRegionsLandInTheOutput) {
  asio::io_context io;
  MemoryPipe pipe;
  Transport t(io.get_executor(), pipe);
  const int fd = ::memfd_create("file", MFD_CLOEXEC);
  ASSERT_EQ(::pwrite(fd, "0123456789", 10, 0), 10);

  EXPECT_EQ(t.send_all("head ", "", More::yes).count, 5u);
  EXPECT_EQ(t.send_file(fd, 2, 3).count, 3u);
  // A region past the end of the file sends what there is and says so.
  const IoResult past = t.send_file(fd, 8, 5);
  EXPECT_EQ(past.count, 2u);
  EXPECT_EQ(past.error, Errc::file_ended_early);
  EXPECT_EQ(pipe.take_output(), "head 23489");

  t.shutdown_send();
  EXPECT_TRUE(pipe.output_shut());
  EXPECT_EQ(t.send_all("late", "", More::no).error, std::errc::broken_pipe);
  EXPECT_FALSE(pipe.closed());
  t.close();
  EXPECT_TRUE(pipe.closed());
  ::close(fd);
}

TEST(MemoryTransport, WaitForInputEndsAtTheNextArrival) {
  asio::io_context io;
  MemoryPipe pipe;
  Transport t(io.get_executor(), pipe);
  EXPECT_FALSE(t.input_may_be_waiting());
  bool woken = false;
  t.async_wait_readable([&](std::error_code ec) {
    EXPECT_FALSE(ec);
    woken = true;
  });
  io.poll();
  EXPECT_FALSE(woken);
  pipe.send("xy");
  EXPECT_FALSE(woken) << "completions never run inside the peer's call";
  io.restart();
  io.poll();
  ASSERT_TRUE(woken);
  EXPECT_TRUE(t.input_may_be_waiting());
  char buf[8];
  IoResult r = t.receive_some({buf, sizeof buf});
  EXPECT_EQ(std::string(buf, r.count), "xy");

  // The end of input wakes the wait too, and a read then finds the end.
  woken = false;
  t.async_wait_readable([&](std::error_code) { woken = true; });
  pipe.close_input();
  io.restart();
  io.poll();
  EXPECT_TRUE(woken);
  r = t.receive_some({buf, sizeof buf});
  EXPECT_EQ(r.count, 0u);
  EXPECT_FALSE(r.error);
}

}  // namespace
}  // namespace sys
