// The head of a reply on the wire: the status line, the handler's fields in
// ascending byte order of their names, the fields the server adds, and the
// empty line. Every head the server sends is written here: the replies of
// handlers, the refusals of bad request heads and the interim 100 Continue,
// so a field that every reply should carry is added in one place.
//
//   HTTP/1.1 200 OK\r\n                       status line (protocol, code, reason)
//   Accept-Ranges: bytes\r\n                  handler fields, sorted by name,
//   Content-Type: text/html\r\n               each value on a line of its own
//   Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n   added fields, in the given order
//   Content-Length: 5\r\n
//   \r\n
//
// The head is measured first and then written by the same code, so its size
// and its bytes cannot disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"

namespace http {

// One field line added by the server: the name and the value as sent.
struct AddedField {
  std::string_view name;
  std::string_view value;
};

struct Head {
  bool http11 = true;  // "HTTP/1.1", else "HTTP/1.0"
  int status = 200;
  std::string_view status_text;  // after the reason phrase, as ": text" (refusals)
  // The handler's fields (none: null); a field with a name that is not a
  // token is left out, and so is any field whose name is in omit.
  const HeaderMap* fields = nullptr;
  std::span<const std::string_view> omit;
  std::span<const AddedField> added;
};

// A head laid out: its fields put in order once, then measured and written
// by the same code. The head (and the maps it names) must outlive it.
class HeadText {
 public:
  explicit HeadText(const Head& head);
  ~HeadText();
  HeadText(const HeadText&) = delete;
  HeadText& operator=(const HeadText&) = delete;

  // The bytes the head takes.
  std::size_t size() const { return size_; }
  // Writes the head at to, which has room for size() bytes; returns the end.
  char* write(char* to) const;

 private:
  const Head& head_;
  const Field* small_[32];
  std::vector<const Field*> large_;
  const Field** order_ = small_;
  std::size_t count_ = 0;
  std::size_t size_ = 0;
};

// The head as a string.
std::string format_head(const Head& head);

}  // namespace http
