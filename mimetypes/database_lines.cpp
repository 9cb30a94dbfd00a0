/*
 * Cuts a file into lines inside one fixed buffer and picks fields out of them without copying
 * text. LineReader::next serves lines from the buffer and reads more when no line feed is left in
 * it. The parsers return views into the line they are given, so an entry must be used or copied
 * before next runs again.
 */
#include "mimetypes/database_lines.h"

#include <cstring>

#include "mimetypes/extension_case.h"
#include "sys/io.h"

namespace mimetypes {

namespace {

// The line plus its line feed must fit: 65,535 bytes and the LF.
constexpr std::size_t buffer_size = max_line_length + 1;

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(new char[buffer_size]) {}

LineReader::Result LineReader::next(std::string_view& line) {
  while (true) {
    const char* data = buffer_.get();
    const void* lf = std::memchr(data + begin_, '\n', end_ - begin_);
    if (lf != nullptr) {
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - data);
      line = without_carriage_return({data + begin_, at - begin_});
      begin_ = at + 1;
      ++line_number_;
      return Result::line;
    }
    if (eof_) {
      if (begin_ == end_) return Result::end;
      line = without_carriage_return({data + begin_, end_ - begin_});
      begin_ = end_;
      ++line_number_;
      return Result::line;
    }
    // Moving the partial line to the front frees the rest of the buffer for reading; it also
    // overwrites lines returned earlier.
    if (begin_ > 0) {
      std::memmove(buffer_.get(), data + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_size) {
      // A full buffer without line feed: the line runs past the limit.
      line_number_ += 1;
      return Result::too_long;
    }
    const sys::IoResult read = sys::read_some(fd_, {buffer_.get() + end_, buffer_size - end_});
    if (read.error) {
      error_ = read.error.value();
      return Result::read_error;
    }
    // End of file just sets the flag; the next round still hands out a last line that has no line
    // feed.
    if (read.count == 0) eof_ = true;
    end_ += read.count;
  }
}

std::optional<GlobsEntry> parse_globs_line(std::string_view line) {
  std::string_view fields[3];
  std::size_t count = 0;
  std::size_t start = 0;
  while (count < 3) {
    const std::size_t colon = line.find(':', start);
    // A fourth field is cut off: "50:text/x-c:*.c:cs" gives the glob "*.c", stored as ".c".
    fields[count++] = line.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count < 3) return std::nullopt;
  const auto [weight, type, glob] = fields;
  if (weight.empty() || weight.front() == '#') return std::nullopt;
  if (glob.size() < 2 || glob.front() != '*') return std::nullopt;
  // The rest of the glob is taken literally; "*", "?" and "[" have no pattern meaning.
  return GlobsEntry{glob.substr(1), type};
}

std::optional<TypesLine> parse_types_line(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    if (const std::size_t space = white_space_length(line, i); space > 0) {
      i += space;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size() && white_space_length(line, i) == 0) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  // Fields are at least one byte long, and the count is tested first, so both front() calls have
  // something to read.
  if (fields.size() < 2 || fields.front().front() == '#') return std::nullopt;
  TypesLine parsed{fields.front(), {}};
  // A field starting with "#" ends the list: "text/x-c c h # old" gives c and h. With "text/x-c
  // #old" the extensions stay empty.
  for (std::size_t k = 1; k < fields.size() && fields[k].front() != '#'; ++k) {
    parsed.extensions.push_back(fields[k]);
  }
  return parsed;
}

}  // namespace mimetypes
