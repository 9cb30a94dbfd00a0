// multipart/byteranges replies, laid out in full before any content is read.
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

// A multipart reply: its Content-Type, its body as pieces, and the body's
// length, all from one layout so that length and bytes agree.
struct MultipartPlan {
  std::string content_type;  // "multipart/byteranges; boundary=..."
  std::vector<BodyPiece> pieces;
  std::int64_t content_length = 0;
};

// Lays out the parts for the ranges (in order) of a file of the size, each
// part labelled with the content type.
MultipartPlan plan_multipart(const std::vector<ByteRange>& ranges, std::int64_t size,
                             std::string_view content_type, std::string_view boundary);

// A fresh boundary: 60 lowercase hex digits from 30 random bytes.
// Throws std::system_error when the random source fails.
std::string make_boundary();

}  // namespace fileserver
