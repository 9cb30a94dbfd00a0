// The connection buffers of one loop: a connection holds its 4 KiB input and
// output buffers only while it has bytes in them or is serving a request, so
// that thousands of idle connections cost little memory.
#pragma once

#include <cstddef>
#include <vector>

namespace sys {

class EventLoop;

inline constexpr std::size_t kPooledBufferSize = 4096;

// Idle connections per loop that keep their input buffer while they wait (a
// read in progress); beyond this many an idle connection parks without
// buffers. The pool keeps this many and a few more for good.
inline constexpr int kIdleWithBuffers = 32;

class BufferPool {
 public:
  // Surplus buffers go back to the system on the loop's timer; without a
  // loop (null), at once.
  explicit BufferPool(EventLoop* loop) : loop_(loop) {}
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of kPooledBufferSize bytes.
  char* acquire();
  // Gives a buffer back (null is ignored). Buffers beyond what idle
  // connections keep go back to the system shortly after, once the loop is
  // no longer busy with them.
  void release(char* buffer);
  // The free buffers the pool holds.
  std::size_t pooled() const { return free_.size(); }

 private:
  void return_surplus();

  EventLoop* loop_;
  std::vector<char*> free_;
  bool return_planned_ = false;
};

}  // namespace sys
