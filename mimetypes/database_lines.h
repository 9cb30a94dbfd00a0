// The system MIME databases line by line: a reader that splits a file into
// lines under the line-length limit, and the parsers of globs lines and
// types lines.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace mimetypes {

// Longest line a database may hold, a carriage return before the line feed
// included; the reader's buffer holds it and its line feed.
inline constexpr std::size_t max_line_length = 65535;

// Splits an open file into lines at line feeds, dropping one carriage return
// at a line's end. A last line without line feed is still a line.
class LineReader {
 public:
  enum class Result { line, end, too_long, read_error };

  // Reads from fd, which stays owned by the caller.
  explicit LineReader(int fd);

  // Puts the next line in line (valid until the next call); too_long for a
  // line over max_line_length, read_error when read(2) fails.
  Result next(std::string_view& line);

  // The errno of the failed read after read_error.
  int error_number() const { return error_; }

  // Number of the line last returned or found too long, counting from 1.
  std::size_t line_number() const { return line_number_; }

 private:
  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // one past the last buffered byte
  bool eof_ = false;
  int error_ = 0;
  std::size_t line_number_ = 0;
};

struct GlobsEntry {
  std::string_view extension;  // the glob without its leading asterisk
  std::string_view type;
};

// The entry of a globs line "weight:type:*glob[:more...]", or nullopt for a
// line that stores nothing (comment, empty weight, short or non-asterisk glob,
// fewer than three fields).
std::optional<GlobsEntry> parse_globs_line(std::string_view line);

struct TypesLine {
  std::string_view type;
  std::vector<std::string_view> extensions;  // without the leading "."
};

// The type and extensions of a types line "type ext ext ... [# comment]",
// split at Unicode white space; nullopt for a comment line or a line with
// fewer than two fields.
std::optional<TypesLine> parse_types_line(std::string_view line);

}  // namespace mimetypes
