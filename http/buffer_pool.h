// Connection buffers, pooled per thread: a connection holds its 4 KiB input
// and output buffers only while it has bytes in them or is serving a request,
// so that thousands of idle connections cost little memory.
#pragma once

#include <cstddef>

namespace http {

inline constexpr std::size_t kPooledBufferSize = 4096;

// Idle connections per thread that keep their input buffer while they wait
// (a read in progress); beyond this many an idle connection parks without
// buffers. The pool keeps this many and a few more for good.
inline constexpr int kIdleWithBuffers = 32;

// A buffer of kPooledBufferSize bytes from this thread's pool.
char* acquire_buffer();
// Gives a buffer back to this thread's pool (null is ignored). On an event
// loop's thread, buffers beyond what idle connections keep go back to the
// system shortly after, when the loop is no longer busy with them.
void release_buffer(char* buffer);
// The free buffers this thread's pool holds.
std::size_t pooled_buffers();

}  // namespace http
