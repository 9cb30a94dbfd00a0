// multipart/byteranges replies: the length is counted before any content is
// read, and the framing of each part is made only when that part is sent.
//
//   --BOUNDARY\r\n                               first part's delimiter
//   Content-Range: bytes 0-99/1000\r\n
//   Content-Type: text/plain\r\n
//   \r\n
//   <bytes 0-99 of the file>
//   \r\n--BOUNDARY\r\n                           every later delimiter
//   Content-Range: bytes 200-299/1000\r\n
//   Content-Type: text/plain\r\n
//   \r\n
//   <bytes 200-299 of the file>
//   \r\n--BOUNDARY--\r\n                         closing delimiter
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fileserver/range.h"

namespace fileserver {

// One piece of a reply body: literal text, or a region of the file.
using BodyPiece = std::variant<std::string, ByteRange>;

// Total number of bytes the pieces make up.
std::int64_t body_length(const std::vector<BodyPiece>& pieces);

// A multipart reply: its Content-Type, the parts, and the body's length. The
// framing text of a part is produced by the same code that counted it, so
// length and bytes agree; it is never held for more than one part at a time.
struct MultipartPlan {
  std::string content_type;  // "multipart/byteranges; boundary=..."
  std::vector<ByteRange> ranges;
  std::int64_t size = 0;
  std::string part_type;     // the content type each part carries
  std::string boundary;
  std::int64_t content_length = 0;

  // Writes the delimiter and header lines that open part i into out.
  void framing(std::size_t i, std::string& out) const;
  // Writes the closing delimiter into out.
  void closing(std::string& out) const;
  // The whole body as pieces (for tests and small replies).
  std::vector<BodyPiece> pieces() const;
};

// Lays out the parts for the ranges (in order) of a file of the size, each
// part labelled with the content type.
MultipartPlan plan_multipart(const std::vector<ByteRange>& ranges, std::int64_t size,
                             std::string_view content_type, std::string_view boundary);

// A fresh boundary: 60 lowercase hex digits from 30 random bytes.
// Throws std::system_error when the random source fails.
std::string make_boundary();

}  // namespace fileserver
