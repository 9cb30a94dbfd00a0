/*
 * Exercises the read, write and send calls on real sockets, pipes and in-memory files, checking
 * the byte count and the error of a result together. A short transfer reports both: the bytes that
 * went and the reason it stopped. The writers are run through one shared table, so that they meet
 * the same full socket and the same empty buffers. File contents spell out their own offsets,
 * which makes a lost, repeated or misplaced piece show up in a plain comparison.
 */
#include "sys/io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "support/waiting_thread.h"
#include "sys/descriptor.h"

namespace {

using namespace std::chrono_literals;

// The tests work on the near end and play the peer with the far one. Both close with the pair, and
// resetting far early is how a test makes the peer go away.
struct Pair {
  sys::Descriptor near, far;
};

// A connected pair of stream sockets; the near end non-blocking with a small
// send buffer, so that a few hundred KiB fill it.
Pair socket_pair() {
  // A failed socketpair does not stop this function, so the -1 values leave both owners empty
  // rather than holding stray numbers.
  int ends[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Pair pair{sys::Descriptor(ends[0]), sys::Descriptor(ends[1])};
  // The exact size does not matter, and Linux doubles the value it is given; it just has to be far
  // below the megabyte the writers send.
  const int small = 4096;
  ::setsockopt(pair.near.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  EXPECT_FALSE(sys::set_nonblocking_cloexec(pair.near.get()));
  return pair;
}

// Everything the socket has now, without waiting.
std::string drain(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    // The far end is a blocking socket, so without MSG_DONTWAIT an empty one would hang the test,
    // which writes and reads on the same thread.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // The peer's end (0) and an empty socket or a failure (-1) look the same to the caller, who
    // has to compare what came with what was sent.
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// A file whose bytes spell out their own offsets: "X000000000X000000010...",
// every 10-byte record starting with its offset.
std::string offset_text(std::size_t size) {
  std::string text;
  for (std::size_t at = 0; at < size; at += 10) {
    char record[16];
    std::snprintf(record, sizeof record, "X%09zu", at);
    // The record is "X" and nine digits; the terminating NUL that snprintf adds is left out.
    // Offsets need to stay below 1,000,000,000 to keep records ten bytes long.
    text.append(record, 10);
  }
  // The last record may run over: for size 45 the loop writes five records, 50 bytes, and the last
  // five are cut.
  text.resize(size);
  return text;
}

sys::Descriptor file_with(std::string_view content) {
  sys::Descriptor file(::memfd_create("io_test", MFD_CLOEXEC));
  EXPECT_TRUE(file);
  // pwrite leaves the file's own position at 0, so a call that used that position instead of its
  // offset argument would return the wrong records.
  EXPECT_EQ(::pwrite(file.get(), content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
  return file;
}

TEST(ReadAt, ReadsWhatTheFileHasAtTheOffset) {
  const std::string text = offset_text(100);
  const sys::Descriptor file = file_with(text);
  struct Row {
    const char* name;
    std::int64_t offset;
    std::size_t want;
    std::size_t got;
  };
  const Row rows[] = {
      {"whole file", 0, 100, 100}, {"inside", 30, 25, 25},       {"across the end", 90, 25, 10},
      {"at the end", 100, 10, 0},  {"past the end", 150, 10, 0}, {"nothing asked", 10, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string buffer(row.want, '?');
    const sys::IoResult read = sys::read_at(file.get(), buffer, row.offset);
    EXPECT_FALSE(read.error) << read.error.message();
    ASSERT_EQ(read.count, row.got);
    // substr throws when it starts past the end, so the offset 150 is clamped to 100 and the
    // expected text is empty.
    EXPECT_EQ(buffer.substr(0, read.count),
              text.substr(std::min<std::size_t>(row.offset, text.size()), row.got));
  }
}

TEST(ReadAt, ReportsFailure) {
  char buffer[4];
  const sys::IoResult read = sys::read_at(-1, buffer, 0);
  EXPECT_EQ(read.error, std::errc::bad_file_descriptor);
  EXPECT_EQ(read.count, 0u);

  // A pipe has no offsets to read at, so a valid descriptor fails here too, with a different error
  // than a bad one.
  const sys::Descriptor pipe_end = [] {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    return sys::Descriptor(ends[0]);
  }();
  EXPECT_EQ(sys::read_at(pipe_end.get(), buffer, 0).error, std::errc::invalid_seek);
}

// Offsets past 4 GiB, on a sparse file.
TEST(ReadAt, TakesOffsetsPastFourGigabytes) {
  const sys::Descriptor file = file_with("");
  // Cut to 32 bits, this offset would land just past 1 GiB, in the hole of the file, and the read
  // would return eight zero bytes instead of four.
  constexpr std::int64_t far = (std::int64_t{5} << 30) + 7;
  ASSERT_EQ(::pwrite(file.get(), "far", 3, far), 3);
  char buffer[8];
  const sys::IoResult read = sys::read_at(file.get(), buffer, far - 1);
  EXPECT_FALSE(read.error);
  // The read starts one byte early, in the hole, which reads as zero. The length 4 is spelled out
  // because the literal begins with a NUL.
  EXPECT_EQ(std::string_view(buffer, read.count), std::string_view("\0far", 4));
}

TEST(ReadSome, GivesWhatIsThereThenTheEnd) {
  Pair pair = socket_pair();
  char buffer[16];
  struct Reader {
    const char* name;
    std::function<sys::IoResult(int, std::span<char>)> read;
  };
  const Reader readers[] = {{"read_some", &sys::read_some}, {"receive_some", &sys::receive_some}};
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    ASSERT_EQ(::send(pair.far.get(), "hello", 5, 0), 5);
    sys::IoResult got = reader.read(pair.near.get(), buffer);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(std::string_view(buffer, got.count), "hello");

    // An open but empty socket gives would-block with count 0, while the end, checked below, gives
    // count 0 and no error. A caller tells them apart by the error alone.
    got = reader.read(pair.near.get(), buffer);
    EXPECT_TRUE(sys::would_block(got.error)) << got.error.message();
    EXPECT_EQ(got.count, 0u);
  }
  // Reading the end does not use it up, so both readers can find it on the same socket.
  pair.far.reset();
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    const sys::IoResult end = reader.read(pair.near.get(), buffer);
    EXPECT_FALSE(end.error) << end.error.message();
    EXPECT_EQ(end.count, 0u);
  }
}

TEST(ReceiveSome, NeverWaitsOnABlockingSocket) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  // Neither end is set non-blocking and the peer sends nothing, so a receive that relied on the
  // socket's flag would hang here.
  const sys::Descriptor blocking(ends[0]), peer(ends[1]);
  char buffer[4];
  EXPECT_TRUE(sys::would_block(sys::receive_some(blocking.get(), buffer).error));
}

// Set in the handler on the interrupted thread and polled from the test's thread, hence atomic.
std::atomic<bool> signalled = false;
void note_signal(int) { signalled = true; }

// A signal landing while a call waits does not end the call.
TEST(ReadSome, CarriesOnThroughASignal) {
  struct sigaction action {};
  action.sa_handler = &note_signal;  // no SA_RESTART: the call itself sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const sys::Descriptor reader(ends[0]), writer(ends[1]);
  sys::IoResult got;
  char buffer[8];
  std::atomic<pid_t> tid = 0;
  std::thread blocked([&] {
    // Published before the read starts, so that the test's thread knows which thread to watch.
    tid = testing_support::current_tid();
    got = sys::read_some(reader.get(), buffer);
  });
  while (tid == 0) std::this_thread::yield();
  // The signal lands while the read waits; the bytes come once the handler
  // has run (the read it cut short is over) and a read waits again.
  EXPECT_TRUE(testing_support::wait_until_in_syscall(tid, SYS_read));
  ::pthread_kill(blocked.native_handle(), SIGUSR1);
  while (!signalled) std::this_thread::yield();
  EXPECT_TRUE(testing_support::wait_until_in_syscall(tid, SYS_read));
  ASSERT_EQ(::write(writer.get(), "late", 4), 4);
  // The join also makes the plain got and buffer, written by the other thread, readable here.
  blocked.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(std::string_view(buffer, got.count), "late");
}

TEST(Advance, DropsFromTheFirstThenTheSecond) {
  struct Row {
    std::size_t n;
    std::string_view first, second;
  };
  // The count runs across both views: 6 takes the four bytes of "head" and two of "body", leaving
  // "dy".
  const Row rows[] = {
      {0, "head", "body"}, {3, "d", "body"}, {4, "", "body"}, {6, "", "dy"}, {8, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.n);
    std::string_view first = "head", second = "body";
    sys::advance(first, second, row.n);
    EXPECT_EQ(first, row.first);
    EXPECT_EQ(second, row.second);
  }
}

// Each way of writing a socket, as the connection loop uses it: write what
// the socket takes, come back with would-block, and finish after the reader
// made room.
struct Writer {
  const char* name;
  // Writes the bytes starting at `from` of (head, body); the body of a
  // send_file writer comes from `file`.
  std::function<sys::IoResult(int fd, std::string_view head, std::string_view body, std::size_t from,
                              int file)>
      write;
};

const Writer writers[] = {
    {"write_all",
     [](int fd, std::string_view head, std::string_view body, std::size_t from, int) {
       // `from` counts over head and body as one stream: with a 19-byte head, 25 drops the head
       // and six bytes of the body. The views are copies, so the caller's stay whole for the next
       // round.
       sys::advance(head, body, from);
       return sys::write_all(fd, head, body);
     }},
    {"send_all",
     [](int fd, std::string_view head, std::string_view body, std::size_t from, int) {
       sys::advance(head, body, from);
       return sys::send_all(fd, head, body);
     }},
    {"send_all then send_file",
     [](int fd, std::string_view head, std::string_view body, std::size_t from, int file) {
       sys::IoResult result;
       if (from < head.size()) {
         result = sys::send_all(fd, head.substr(from), {}, sys::More::yes);
         // When the head goes out short, the body must not start, or its bytes would land in the
         // middle of the head.
         if (result.error) return result;
         from = head.size();
       }
       const std::size_t at = from - head.size();
       const sys::IoResult sent = sys::send_file(fd, file, static_cast<std::int64_t>(at),
                                                 static_cast<std::int64_t>(body.size() - at));
       // The head may have gone out in this same call, so its bytes count too; its error was
       // empty, which leaves the one from the file.
       return sys::IoResult{result.count + sent.count, sent.error};
     }},
};

TEST(Writers, SendShortOnAFullSocketAndFinishLater) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string body = offset_text(1 << 20);
  const sys::Descriptor file = file_with(body);
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    Pair pair = socket_pair();
    std::string received;
    std::size_t sent = 0;
    int short_writes = 0;
    // Bounded: a few hundred rounds at most with a 4 KiB buffer.
    for (int round = 0; round < 10000 && sent < head.size() + body.size(); ++round) {
      const sys::IoResult result = writer.write(pair.near.get(), head, body, sent, file.get());
      // The count is added before the error is looked at, because a short write still moved bytes
      // and the next round must start after them.
      sent += result.count;
      if (result.error) {
        ASSERT_TRUE(sys::would_block(result.error)) << result.error.message();
        ++short_writes;
      }
      received += drain(pair.far.get());
    }
    received += drain(pair.far.get());
    // Without a short write the resuming path would not have run at all.
    EXPECT_GT(short_writes, 0);
    EXPECT_EQ(sent, head.size() + body.size());
    ASSERT_EQ(received.size(), head.size() + body.size());
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both megabyte strings.
    EXPECT_TRUE(received == head + body) << "bytes out of order or lost";
  }
}

TEST(Writers, GatherTwoBuffersInOrder) {
  struct Row {
    std::string_view first, second;
  };
  // These few bytes fit the send buffer, so one call has to finish them. An empty pair must
  // succeed with count 0, also where the file region is zero bytes long.
  const Row rows[] = {{"head", "body"}, {"", "body"}, {"head", ""}, {"", ""}};
  for (const Writer& writer : writers) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(writer.name) + " \"" + std::string(row.first) + "\" \"" +
                   std::string(row.second) + "\"");
      Pair pair = socket_pair();
      const sys::Descriptor file = file_with(row.second);
      const sys::IoResult result = writer.write(pair.near.get(), row.first, row.second, 0, file.get());
      EXPECT_FALSE(result.error) << result.error.message();
      EXPECT_EQ(result.count, row.first.size() + row.second.size());
      EXPECT_EQ(drain(pair.far.get()), std::string(row.first) + std::string(row.second));
    }
  }
}

// SIGPIPE is at its default in this test: a signal would end the process.
TEST(SendAll, ReportsAPeerThatWentAwayWithoutASignal) {
  Pair pair = socket_pair();
  pair.far.reset();
  const sys::IoResult result = sys::send_all(pair.near.get(), "head", "body");
  EXPECT_EQ(result.error, std::errc::broken_pipe) << result.error.message();
  EXPECT_EQ(result.count, 0u);
}

TEST(SendFile, SendsARegionPastFourGigabytes) {
  const sys::Descriptor file = file_with("");
  constexpr std::int64_t far = (std::int64_t{5} << 30);
  const std::string text = offset_text(300);
  ASSERT_EQ(::pwrite(file.get(), text.data(), text.size(), far), static_cast<ssize_t>(text.size()));
  Pair pair = socket_pair();
  // The 45 bytes run from record 120 through 150 and end five bytes into record 160, so neither
  // edge of the file is touched.
  const sys::IoResult sent = sys::send_file(pair.near.get(), file.get(), far + 120, 45);
  EXPECT_FALSE(sent.error) << sent.error.message();
  EXPECT_EQ(sent.count, 45u);
  EXPECT_EQ(drain(pair.far.get()), text.substr(120, 45));
}

TEST(SendFile, MarksAFileCutUnderIt) {
  const std::string text = offset_text(100);
  const sys::Descriptor file = file_with(text);
  // The region was planned for 100 bytes; the file shrinks to 60 before it goes.
  ASSERT_EQ(::ftruncate(file.get(), 60), 0);
  Pair pair = socket_pair();
  // The region asks for bytes 20 to 100 but the file now ends at 60, so 40 go out before the
  // error.
  const sys::IoResult sent = sys::send_file(pair.near.get(), file.get(), 20, 80);
  EXPECT_EQ(sent.error, sys::Errc::file_ended_early);
  // A loop like the one in the writers' test retries on would-block, and would never finish on a
  // file that has no more bytes.
  EXPECT_FALSE(sys::would_block(sent.error));
  EXPECT_EQ(sent.count, 40u);
  EXPECT_EQ(drain(pair.far.get()), text.substr(20, 40));

  const sys::IoResult past_end = sys::send_file(pair.near.get(), file.get(), 60, 10);
  EXPECT_EQ(past_end.error, sys::Errc::file_ended_early);
  EXPECT_EQ(past_end.count, 0u);
  EXPECT_EQ(past_end.error.message(), "file ended early");
}

TEST(SetNonblockingCloexec, SetsBothFlagsOrReportsWhyNot) {
  int ends[2];
  // Created without the two flags, so that finding them afterwards is the call's doing.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const sys::Descriptor plain(ends[0]), peer(ends[1]);
  EXPECT_FALSE(sys::set_nonblocking_cloexec(plain.get()));
  EXPECT_NE(::fcntl(plain.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(plain.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(sys::set_nonblocking_cloexec(-1), std::errc::bad_file_descriptor);
}

}  // namespace
