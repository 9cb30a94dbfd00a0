/*
 * Adds up the piece sizes in one walk, reusing one scratch string throughout.
 */
#include "http/body_pieces.h"

namespace http {

std::int64_t body_length(const BodyPieces& body) {
  std::string scratch;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < body.count(); ++i) total += body.piece(i, scratch).size();
  return total;
}

}  // namespace http
