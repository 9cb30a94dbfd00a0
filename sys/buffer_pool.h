// The connection buffers of one loop: a connection holds its 4 KiB input and
// output buffers only while it has bytes in them or is serving a request, so
// that thousands of idle connections cost little memory. A busy turn takes
// as many buffers as it serves connections at once; the pool keeps them for
// the next such turn until the loop trims it (sys/spares.h).
#pragma once

#include "sys/spares.h"

#include <cstddef>
#include <vector>

namespace sys {

inline constexpr std::size_t kPooledBufferSize = 4096;

// Idle connections per loop that keep their input buffer while they wait (a
// read in progress); beyond this many an idle connection parks without
// buffers. The pool keeps this many and a few more for good.
inline constexpr int kIdleWithBuffers = 32;

class BufferPool final : public Trimmed {
 public:
  // trimmed: the owner trims the pool (a loop, at the end of each of its
  // trim periods, as its spares: sys/spares.h): every buffer given back is
  // kept until then. Else the ones beyond the few that idle connections
  // keep go back to the system at once.
  explicit BufferPool(bool trimmed) : trimmed_(trimmed) {}
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of kPooledBufferSize bytes.
  char* acquire();
  // Gives a buffer back (null is ignored).
  void release(char* buffer);
  // The free buffers the pool holds.
  std::size_t pooled() const { return free_.size(); }

  void trim() override;
  bool holds_surplus() const override;

 private:
  bool trimmed_;
  std::vector<char*> free_;
  std::size_t low_ = 0;          // the fewest free since the last trim
  std::size_t earlier_low_ = 0;  // the same in the period before, of those still free
};

}  // namespace sys
