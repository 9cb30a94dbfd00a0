#include "fileserver/multipart.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "sys/ascii.h"

namespace fileserver {

std::int64_t body_length(const std::vector<BodyPiece>& pieces) {
  std::int64_t total = 0;
  for (const BodyPiece& p : pieces) {
    if (const auto* text = std::get_if<std::string>(&p)) total += static_cast<std::int64_t>(text->size());
    else total += std::get<ByteRange>(p).length;
  }
  return total;
}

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

std::vector<BodyPiece> MultipartPlan::pieces() const {
  std::vector<BodyPiece> out;
  out.reserve(ranges.size() * 2 + 1);
  std::string text;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    framing(i, text);
    out.emplace_back(text);
    out.emplace_back(ranges[i]);
  }
  closing(text);
  out.emplace_back(text);
  return out;
}

MultipartPlan plan_multipart(const std::vector<ByteRange>& ranges, std::int64_t size,
                             std::string_view content_type, std::string_view boundary) {
  MultipartPlan plan;
  plan.content_type.append("multipart/byteranges; boundary=").append(boundary);
  plan.ranges = ranges;
  plan.size = size;
  plan.part_type = content_type;
  plan.boundary = boundary;
  std::string text;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    plan.framing(i, text);
    total += static_cast<std::int64_t>(text.size()) + ranges[i].length;
  }
  plan.closing(text);
  plan.content_length = total + static_cast<std::int64_t>(text.size());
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
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) throw std::system_error(EIO, std::system_category(), "getrandom");
  std::string out(sizeof bytes * 2, '\0');
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    out[2 * i] = sys::kLowerHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = sys::kLowerHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace fileserver
