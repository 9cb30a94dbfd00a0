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
#include <vector>

#include "fileserver/range.h"
#include "http/body_pieces.h"

namespace fileserver {

// A multipart reply: its Content-Type, and its body as pieces [framing,
// region, framing, region, ..., closing]. The length is counted by walking
// the same pieces that are sent; the framing text of a part is made only
// when that piece is asked for, so it is never held for more than one part.
struct MultipartPlan final : http::BodyPieces {
  std::string content_type;  // "multipart/byteranges; boundary=..."
  int fd = -1;               // the open file the regions are read from
  sys::FileStorage storage;  // where that file lives
  std::vector<ByteRange> ranges;
  std::int64_t size = 0;
  std::string part_type;  // the content type each part carries
  std::string boundary;
  std::int64_t content_length = 0;

  std::size_t count() const override { return ranges.size() * 2 + 1; }
  http::BodyPiece piece(std::size_t i, std::string& scratch) const override;

  // Writes the delimiter and header lines that open part i into out.
  void framing(std::size_t i, std::string& out) const;
  // Writes the closing delimiter into out.
  void closing(std::string& out) const;
};

// Lays out the parts for the ranges (in order) of the open file fd of the
// size, each part labelled with the content type.
MultipartPlan plan_multipart(int fd, const std::vector<ByteRange>& ranges, std::int64_t size,
                             std::string_view content_type, std::string_view boundary);

// A fresh boundary: 60 lowercase hex digits from 30 random bytes.
// Throws std::system_error when the random source fails.
std::string make_boundary();

}  // namespace fileserver
