// The connection buffers of one loop: a connection holds its 4 KiB input and
// output buffers only while it has bytes in them or is serving a request, so
// that thousands of idle connections cost little memory. A busy turn takes
// as many buffers as it serves connections at once; the pool keeps them for
// the next such turn until the loop trims it (sys/spares.h).
#pragma once

#include "sys/spares.h"

#include <cstddef>
#include <memory>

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
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of kPooledBufferSize bytes.
  char* acquire();
  // Gives a buffer back (null is ignored).
  void release(char* buffer);
  // The free buffers the pool holds.
  std::size_t pooled() const { return free_.kept(); }

  void trim() override { free_.trim(); }
  bool holds_surplus() const override { return free_.holds_surplus(); }

 private:
  // Free buffers kept for good: the idle connections a loop lets keep their
  // input buffer and a few replies in progress, so that connections coming
  // and going do not map and unmap pages all the time.
  static constexpr std::size_t kKeptForGood = kIdleWithBuffers + 8;
  struct Unmap {
    void operator()(char* buffer) const;
  };
  using Mapped = std::unique_ptr<char, Unmap>;

  bool trimmed_;
  Spares<Mapped, kKeptForGood> free_;
};

}  // namespace sys
