/*
 * Tests the log's line format against fixed times, then the text that log and log_fatal really
 * write to standard error. StderrCapture diverts descriptor 2 to a temporary file, which the tests
 * read back after restoring it. Live stamps can't be known beforehand, so they are matched against
 * a span of seconds or by their shape alone.
 */
#include "app/process_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A line feed is added only when the message doesn't end in one, and years are padded to four
// digits but not cut.
TEST(FormatLogLine, PrefixesLocalTimeAndEndsWithOneLineFeed) {
  struct Row {
    const char* name;
    tz::CivilTime time;
    std::string_view message;
    std::string_view line;
  };
  const Row rows[] = {
      {"start-up line",
       {2024, 3, 5, 9, 7, 2},
       "Listening on :10001",
       "2024/03/05 09:07:02 Listening on :10001\n"},
      {"end of year", {1999, 12, 31, 23, 59, 59}, "x", "1999/12/31 23:59:59 x\n"},
      {"short year padded", {812, 1, 1, 0, 0, 0}, "x", "0812/01/01 00:00:00 x\n"},
      {"year zero", {0, 1, 1, 0, 0, 0}, "x", "0000/01/01 00:00:00 x\n"},
      {"long year kept", {12345, 6, 7, 8, 9, 10}, "x", "12345/06/07 08:09:10 x\n"},
      {"line feed kept, not doubled", {2024, 3, 5, 9, 7, 2}, "done\n", "2024/03/05 09:07:02 done\n"},
      {"empty message", {2024, 3, 5, 9, 7, 2}, "", "2024/03/05 09:07:02 \n"},
      {"later lines get no prefix", {2024, 3, 5, 9, 7, 2}, "one\ntwo", "2024/03/05 09:07:02 one\ntwo\n"},
      {"blank last line kept", {2024, 3, 5, 9, 7, 2}, "one\n\n", "2024/03/05 09:07:02 one\n\n"},
  };
  // Starts non-empty and is reused by each row, so a formatter that appended instead of replacing
  // would fail at once.
  std::string out = "left over from an earlier, longer line";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    app::format_log_line(row.time, row.message, out);
    EXPECT_EQ(out, row.line);
  }
}

// Sends fd 2 to a temporary file while alive; text() reads what was written.
class StderrCapture {
 public:
  StderrCapture() {
    // A writable array, since mkstemp fills in the X's in place. The name is removed straight
    // away; the open descriptor keeps the file alive.
    char path[] = "/tmp/process_log_testXXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(2);
    ::dup2(file_, 2);
  }
  ~StderrCapture() {
    restore();
    ::close(file_);
  }
  // Setting saved_ to -1 makes a second call do nothing, so a test may restore early and the
  // destructor again.
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }
  std::string text() const {
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    // pread takes its own offset, leaving alone the file position that descriptor 2 shares with
    // file_.
    for (ssize_t n; (n = ::pread(file_, buffer, sizeof buffer, offset)) > 0; offset += n)
      out.append(buffer, n);
    return out;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

// The line the log writes for the message at some second in [from, to].
bool is_line_between(const std::string& line, std::string_view message, std::time_t from, std::time_t to) {
  std::string expected;
  // The clock may tick between the test's reading and the log's: from 100 to 101, two candidate
  // lines are tried.
  for (std::time_t t = from; t <= to; ++t) {
    app::format_log_line(tz::TimeZone::local().to_local(t), message, expected);
    if (line == expected) return true;
  }
  return false;
}

TEST(ProcessLog, WritesOneStampedLinePerMessageToStandardError) {
  StderrCapture capture;
  std::time_t before = std::time(nullptr);
  app::log("Listening on :10001");
  app::log("");
  std::time_t after = std::time(nullptr);
  capture.restore();

  std::string text = capture.text();
  std::size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos) << text;
  std::string first = text.substr(0, first_end + 1);
  // Holds all the remaining text, so any output beyond the second line fails the match.
  std::string second = text.substr(first_end + 1);
  EXPECT_TRUE(is_line_between(first, "Listening on :10001", before, after)) << first;
  EXPECT_TRUE(is_line_between(second, "", before, after)) << second;
}

TEST(ProcessLog, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4, kLines = 200;
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        app::log("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(100, 'x'));
    });
  }
  // The threads must finish before the restore, or late lines would go to the real standard error.
  for (auto& thread : threads) thread.join();
  capture.restore();

  // Every message appears exactly once, each behind its own prefix.
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                      std::string(100, 'x'));
  std::set<std::string> seen;
  std::string text = capture.text();
  // sizeof counts the closing null: 21 - 1 gives the prefix's 20 characters.
  constexpr std::size_t kPrefix = sizeof("2024/03/05 09:07:02 ") - 1;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated line";
    std::string line = text.substr(start, end - start);
    // Also makes the fixed indexes below valid: 4 is the slash after the year, 19 the space before
    // the message.
    ASSERT_GT(line.size(), kPrefix) << line;
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[kPrefix - 1], ' ');
    EXPECT_TRUE(seen.insert(line.substr(kPrefix)).second) << "repeated: " << line;
  }
  // Equality catches lost or mixed lines; the insert above catches repeated ones.
  EXPECT_EQ(seen, expected);
}

TEST(ProcessLogDeathTest, FatalLineEndsProcessWithStatusOne) {
  // This style runs the test program afresh for the child instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors at both ends allow no other output around the one line.
  EXPECT_EXIT(app::log_fatal("listen tcp :10001: bind: address already in use"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "listen tcp :10001: bind: address already in use\n$");
}

}  // namespace
