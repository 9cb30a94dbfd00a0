// A reply body as a list of pieces: bytes, or a region of an open file. The
// same list gives the body's length and its bytes, so the two cannot
// disagree; the response writer sends it in one walk, copying small regions
// and handing large ones to the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/storage_kind.h"

namespace http {

struct BodyPiece {
  std::string_view bytes;  // the piece's bytes, unless it is a file region
  bool in_file = false;    // a region of the open file fd
  int fd = -1;
  std::int64_t offset = 0;  // of the region in the file
  std::int64_t length = 0;  // of the region
  // Where the file lives: whether the region may be read or sent from a
  // loop, and else the queue of the blocking thread that reads it.
  sys::FileStorage storage{};

  static BodyPiece region(int fd, std::int64_t offset, std::int64_t length, sys::FileStorage storage = {}) {
    return {{}, true, fd, offset, length, storage};
  }
  bool is_region() const { return in_file; }
  std::int64_t size() const { return is_region() ? length : static_cast<std::int64_t>(bytes.size()); }
};

// The pieces of a body, made one at a time so that a long list (the parts of
// a multipart reply) is never held whole.
class BodyPieces {
 public:
  virtual std::size_t count() const = 0;
  // Piece i; its bytes may live in scratch, until the next call.
  virtual BodyPiece piece(std::size_t i, std::string& scratch) const = 0;

 protected:
  ~BodyPieces() = default;
};

// A body of one piece.
class OnePiece final : public BodyPieces {
 public:
  explicit OnePiece(BodyPiece piece) : piece_(piece) {}
  std::size_t count() const override { return 1; }
  BodyPiece piece(std::size_t, std::string&) const override { return piece_; }

 private:
  BodyPiece piece_;
};

// The number of bytes the pieces make: the body's Content-Length.
std::int64_t body_length(const BodyPieces& body);

}  // namespace http
