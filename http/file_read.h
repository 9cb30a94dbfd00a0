// Reading a file's bytes at an offset, for the parts of a reply that are
// copied rather than sent by the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace http {

// Reads up to n bytes of the file at offset into to; fewer only at the end
// of the file or on a failure (what was read before it is kept).
std::size_t read_at(int fd, char* to, std::size_t n, std::int64_t offset);

}  // namespace http
