/*
 * Feeds fixed input to LineReader and to the two line parsers and compares what comes back. Reader
 * input arrives as a file or through a pipe, and read_all pulls lines from either until the reader
 * reports something other than a line. The table of line cases runs both ways, so full and short
 * reads must split alike; separate tests cover buffer refills, line numbers and read errors. The
 * parser tests need no descriptor and pair each line with its parts or with nullopt for a line
 * that is to be ignored.
 */
#include "mimetypes/database_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/file_tree.h"

namespace mimetypes {
namespace {

using namespace std::string_literals;

// What a reader gives for a whole input: its lines and how it stopped.
struct Reading {
  // Copies, so they stay valid after the reader and its buffer are gone.
  std::vector<std::string> lines;
  LineReader::Result last;
  std::size_t line_number;
};

// Borrows fd: the caller opens it and closes it afterwards.
Reading read_all(int fd) {
  LineReader reader(fd);
  Reading out{{}, LineReader::Result::end, 0};
  std::string_view line;
  // More calls than any fixture has lines, so a reader that never ends fails
  // instead of spinning.
  for (int calls = 0; calls < 100000; ++calls) {
    out.last = reader.next(line);
    // Any other result ends the reading, so last tells a normal end from a line that was too long
    // or a failed read.
    if (out.last != LineReader::Result::line) break;
    out.lines.emplace_back(line);
  }
  out.line_number = reader.line_number();
  return out;
}

// Uses one fixed name, so a second call with the same dir reads the new content.
Reading read_file(const testing_support::FileTree& dir, const std::string& content) {
  const std::string path = dir.write("lines", content);
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  Reading out = read_all(fd);
  ::close(fd);
  return out;
}

// The same input through a pipe in 7-byte writes, so that every read is short.
Reading read_pipe(const std::string& content) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Writes from a second thread, since content larger than the pipe can hold would block a single
  // thread before it began to read.
  std::thread writer([&] {
    // The last piece may be shorter than 7 bytes. Empty content writes nothing, and closing the
    // pipe then gives the reader its end at once.
    for (std::size_t at = 0; at < content.size(); at += 7) {
      const std::string_view piece = std::string_view(content).substr(at, 7);
      if (::write(fds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
    }
    ::close(fds[1]);
  });
  Reading out = read_all(fds[0]);
  // Drain what a reader that stopped early left, so the writer can finish.
  char sink[4096];
  while (::read(fds[0], sink, sizeof sink) > 0) {
  }
  // Joined before the read end is closed, because a write to a pipe without readers raises
  // SIGPIPE.
  writer.join();
  ::close(fds[0]);
  return out;
}

// lines holds what comes out before the reader stops, and last is the result it stops with.
struct LineCase {
  const char* name;
  std::string content;
  std::vector<std::string> lines;
  LineReader::Result last;
};

// Exactly at the limit, so one more byte is too long. It has to stand above line_cases, whose
// entries are built from it in order of definition.
const std::string max_line(max_line_length, 'a');

// A carriage return before the line feed is removed but still counts towards the limit: one letter
// less than the maximum plus "\r" fits, while the full maximum plus "\r" is too long. A line over
// the limit is not returned, the lines before it are, and nothing after it is read.
const LineCase line_cases[] = {
    {"empty file", "", {}, LineReader::Result::end},
    {"last line without line feed", "a\nb", {"a", "b"}, LineReader::Result::end},
    {"line feeds", "a\nb\n", {"a", "b"}, LineReader::Result::end},
    {"crlf", "a\r\nb\r\n", {"a", "b"}, LineReader::Result::end},
    {"only one carriage return removed", "a\r\r\n", {"a\r"}, LineReader::Result::end},
    {"inner carriage return kept", "a\rb\n", {"a\rb"}, LineReader::Result::end},
    {"last line's carriage return", "x\r", {"x"}, LineReader::Result::end},
    {"empty lines", "\n\r\n", {"", ""}, LineReader::Result::end},
    {"longest line", max_line + "\nz\n", {max_line, "z"}, LineReader::Result::end},
    {"longest last line", max_line, {max_line}, LineReader::Result::end},
    {"longest line with crlf", max_line.substr(1) + "\r\n", {max_line.substr(1)}, LineReader::Result::end},
    {"carriage return over the limit", "ok\n" + max_line + "\r\n", {"ok"}, LineReader::Result::too_long},
    {"line over the limit", "ok\n" + max_line + "a\nnext\n", {"ok"}, LineReader::Result::too_long},
    {"last line over the limit", max_line + "a", {}, LineReader::Result::too_long},
};

// Lets a failing case print its name in place of content that may be a whole maximum line.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineReaderTest : public testing::TestWithParam<LineCase> {
 protected:
  testing_support::FileTree dir_;
};

TEST_P(LineReaderTest, SplitsFilesAndPipesAlike) {
  const LineCase& c = GetParam();
  for (const Reading& got : {read_file(dir_, c.content), read_pipe(c.content)}) {
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.last, c.last);
  }
}

INSTANTIATE_TEST_SUITE_P(Lines, LineReaderTest, testing::ValuesIn(line_cases),
                         [](const testing::TestParamInfo<LineCase>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so "last
                           // line's carriage return" becomes last_line_s_carriage_return. Case
                           // names must still differ after this change.
                           for (char ch : std::string_view(info.param.name))
                             name += std::isalnum(ch) ? ch : '_';
                           return name;
                         });

TEST(LineReader, CarriesLinesAcrossBufferRefills) {
  // Lines of growing length, so line ends fall at every offset of the buffer.
  std::string content;
  std::vector<std::string> want;
  for (int i = 0; i < 3000; ++i) {
    want.push_back(std::to_string(i) + std::string(i % 97, '.'));
    content += want.back() + (i % 2 ? "\r\n" : "\n");
  }
  testing_support::FileTree dir;
  const Reading got = read_file(dir, content);
  EXPECT_EQ(got.last, LineReader::Result::end);
  EXPECT_EQ(got.lines, want);
}

TEST(LineReader, NumbersTheLineThatIsTooLong) {
  testing_support::FileTree dir;
  const Reading got = read_file(dir, "1\n2\n3\n" + max_line + "xx\n");
  EXPECT_EQ(got.last, LineReader::Result::too_long);
  // Three lines were returned, and the number already counts the fourth, which failed.
  EXPECT_EQ(got.line_number, 4u);
}

TEST(LineReader, ReportsTheReadErrorOfADirectory) {
  testing_support::FileTree dir;
  // A directory can be opened for reading; it is the read that fails, with EISDIR.
  const int fd = ::open(dir.root().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  std::string_view line;
  EXPECT_EQ(reader.next(line), LineReader::Result::read_error);
  EXPECT_EQ(reader.error_number(), EISDIR);
  ::close(fd);
}

struct GlobsCase {
  const char* line;
  std::optional<std::pair<std::string, std::string>> want;  // extension, type
};

TEST(ParseGlobsLine, TakesWeightTypeAndAsteriskGlob) {
  // The extension is the glob without its first asterisk, so "**" leaves "*" and a lone "*" leaves
  // nothing and is refused. The weight must not be empty but need not be a number, as "x" shows,
  // and the type may be empty. Fields after the glob are ignored, and a line starting with "#"
  // gives nothing.
  const GlobsCase cases[] = {
      {"50:text/x-foo:*.foo", {{".foo", "text/x-foo"}}},
      {"50:text/x-foo:*.tar.gz:cs", {{".tar.gz", "text/x-foo"}}},
      {"50:application/x-foo:*.foo:cs:more", {{".foo", "application/x-foo"}}},
      {"50:text/x-c:*.[ch]", {{".[ch]", "text/x-c"}}},
      {"50:text/x-foo:**", {{"*", "text/x-foo"}}},
      {"50::*.foo", {{".foo", ""}}},
      {"x:text/x-foo:*.foo", {{".foo", "text/x-foo"}}},
      {"#50:text/x-foo:*.foo", std::nullopt},
      {":text/x-foo:*.foo", std::nullopt},
      {"50:text/x-foo:*", std::nullopt},
      {"50:text/x-foo:foo.*", std::nullopt},
      {"50:text/x-foo:", std::nullopt},
      {"50:text/x-foo", std::nullopt},
      {"# comment", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_globs_line(c.line);
    // Ends the test on a mismatch, so that want is not read below when it is empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->extension, c.want->first) << c.line;
      EXPECT_EQ(got->type, c.want->second) << c.line;
    }
  }
}

struct TypesCase {
  std::string line;
  std::optional<std::pair<std::string, std::vector<std::string_view>>> want;  // type, extensions
};

TEST(ParseTypesLine, SplitsAtWhiteSpaceAndStopsAtComments) {
  // The no-break space C2 A0 and the ideographic space E3 80 80 separate words, but C2 A1 does
  // not, so that line is one word and gives nothing. A type needs white space and something after
  // it: a comment there gives an empty list, while "text/plain" alone is refused. "#" starts a
  // comment only at the start of a word, so "a#b" is kept.
  const TypesCase cases[] = {
      {"text/plain txt text", {{"text/plain", {"txt", "text"}}}},
      {"  text/plain\t txt\v\ftext\r", {{"text/plain", {"txt", "text"}}}},
      {"text/plain txt text # two words", {{"text/plain", {"txt", "text"}}}},
      {"text/plain txt #comment", {{"text/plain", {"txt"}}}},
      {"text/plain txt a#b", {{"text/plain", {"txt", "a#b"}}}},
      {"text/plain #only a comment", {{"text/plain", {}}}},
      {"text/plain\xC2\xA0txt\xE3\x80\x80text", {{"text/plain", {"txt", "text"}}}},
      {"Text/Plain TXT", {{"Text/Plain", {"TXT"}}}},
      {"text/plain\xC2\xA1txt", std::nullopt},
      {"#text/plain txt", std::nullopt},
      {"# text/plain txt", std::nullopt},
      {"text/plain", std::nullopt},
      {"  \t ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_types_line(c.line);
    // Printed through PrintToString, which makes control characters and other unprintable bytes
    // visible in the message.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << testing::PrintToString(c.line);
    if (got) {
      EXPECT_EQ(got->type, c.want->first) << testing::PrintToString(c.line);
      EXPECT_EQ(got->extensions, c.want->second) << testing::PrintToString(c.line);
    }
  }
}

}  // namespace
}  // namespace mimetypes
