#include "sys/buffer_pool.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace sys {

namespace {

// Buffers are mapped pages of their own rather than heap memory: after a
// burst of busy connections, the ones given back leave the process at once
// instead of staying resident in the heap.
char* map_buffer() {
  void* p = ::mmap(nullptr, kPooledBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

}  // namespace

void BufferPool::Unmap::operator()(char* buffer) const { ::munmap(buffer, kPooledBufferSize); }

char* BufferPool::acquire() {
  if (Mapped b = free_.take()) return b.release();
  return map_buffer();
}

void BufferPool::release(char* buffer) {
  Mapped b(buffer);
  if (!b || (!trimmed_ && free_.kept() >= kKeptForGood)) return;
  free_.give(std::move(b));
}

}  // namespace sys
