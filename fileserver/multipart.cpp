/*
 * Builds the body of a multi-range reply as numbered pieces that are made on demand, and makes the
 * random boundary that separates them. The plan fixes ranges, boundary and total length up front.
 * After that, piece() turns an index into framing text or a file region, so counting and sending
 * walk the same sequence.
 */
#include "fileserver/multipart.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "sys/ascii.h"

namespace fileserver {

void MultipartPlan::framing(std::size_t i, std::string& out) const {
  out.clear();
  out.append(i == 0 ? "--" : "\r\n--").append(boundary).append("\r\n");
  out.append("Content-Range: ").append(content_range_text(ranges[i], size)).append("\r\n");
  out.append("Content-Type: ").append(part_type).append("\r\n");
  out.append("\r\n");
}

void MultipartPlan::closing(std::string& out) const {
  out.clear();
  out.append("\r\n--").append(boundary).append("--\r\n");
}

// Even indexes are framing, odd ones file regions, and index 2 * ranges.size() is the closing
// delimiter. With two ranges, piece 3 is region 1 and piece 4 closes. The closing test comes first
// because ranges[part] would be out of bounds there.
http::BodyPiece MultipartPlan::piece(std::size_t i, std::string& scratch) const {
  const std::size_t part = i / 2;
  if (part == ranges.size()) {
    closing(scratch);
    return {scratch};
  }
  if (i % 2 == 0) {
    framing(part, scratch);
    return {scratch};
  }
  return http::BodyPiece::region(fd, ranges[part].start, ranges[part].length, storage);
}

MultipartPlan plan_multipart(int fd, const std::vector<ByteRange>& ranges, std::int64_t size,
                             std::string_view content_type, std::string_view boundary) {
  MultipartPlan plan;
  plan.content_type.append("multipart/byteranges; boundary=").append(boundary);
  plan.fd = fd;
  plan.ranges = ranges;
  plan.size = size;
  plan.part_type = content_type;
  plan.boundary = boundary;
  // Must come last: the length depends on the ranges, size, part type and boundary set above.
  plan.content_length = http::body_length(plan);
  return plan;
}

std::string make_boundary() {
  unsigned char bytes[30];
  std::size_t got = 0;
  // getrandom gives up to 256 bytes in one call once seeded; the bound only
  // guards against a source that keeps returning short.
  for (int attempt = 0; got < sizeof bytes && attempt < 100; ++attempt) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      // An interrupted call still uses up one of the 100 attempts.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) throw std::system_error(EIO, std::system_category(), "getrandom");
  std::string out(sizeof bytes * 2, '\0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // High nibble first: byte 0xA7 becomes "a7".
    out[2 * i] = sys::kLowerHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = sys::kLowerHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace fileserver
