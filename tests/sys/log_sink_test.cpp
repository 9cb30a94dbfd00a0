/*
 * Checks where a log line ends up: on descriptor 2 while no sink is set, and in the installed
 * function once there is one. The sink is shared by the whole process, so the test that replaces
 * it puts the previous one back before it ends.
 */
#include "sys/log_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/descriptor.h"

namespace {

std::vector<std::string> lines;
void collect(std::string_view message) { lines.emplace_back(message); }

// Standard error pointed at a pipe while it lives; what was written is read
// back by take().
class CapturedStderr {
 public:
  CapturedStderr() {
    int ends[2];
    // Non-blocking, because descriptor 2 keeps the write end open: once the pipe is drained,
    // take() must get an error from read, not wait for an end that cannot come.
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    reader_.reset(ends[0]);
    const sys::Descriptor writer(ends[1]);
    // Saved before dup2 replaces it, so that the destructor can put it back.
    saved_.reset(::dup(2));
    ::dup2(writer.get(), 2);
  }
  ~CapturedStderr() { ::dup2(saved_.get(), 2); }

  std::string take() {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(reader_.get(), buffer, sizeof buffer)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  sys::Descriptor reader_, saved_;
};

TEST(LogSink, WithoutASinkWritesWholeLinesToStandardError) {
  struct Row {
    std::string_view message, written;
  };
  // A newline is added only where the message does not already end in one, so "" becomes "\n" and
  // an inner newline counts for nothing.
  const Row rows[] = {
      {"plain", "plain\n"},
      {"ends its line\n", "ends its line\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
  };
  CapturedStderr captured;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    sys::log_line(row.message);
    EXPECT_EQ(captured.take(), row.written);
  }
}

TEST(LogSink, ReplacedSinkTakesTheLinesUntilRestored) {
  lines.clear();
  const sys::LogSink previous = sys::set_log_sink(&collect);
  sys::log_line("to the sink");
  EXPECT_EQ(sys::set_log_sink(previous), &collect);
  EXPECT_EQ(lines, std::vector<std::string>{"to the sink"});

  // A null sink means the plain writer, never a call through null.
  CapturedStderr captured;
  sys::set_log_sink(nullptr);
  sys::log_line("plain again");
  EXPECT_EQ(captured.take(), "plain again\n");
  sys::set_log_sink(previous);
}

}  // namespace
