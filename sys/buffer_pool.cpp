#include "sys/buffer_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <system_error>

namespace sys {

namespace {

// Free buffers kept for good: the idle connections a loop lets keep their
// input buffer and a few replies in progress, so that connections coming
// and going do not map and unmap pages all the time.
constexpr std::size_t kKept = kIdleWithBuffers + 8;

// Buffers are mapped pages of their own rather than heap memory: after a
// burst of busy connections, the ones given back leave the process at once
// instead of staying resident in the heap.
char* map_buffer() {
  void* p = ::mmap(nullptr, kPooledBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void unmap_buffer(char* b) { ::munmap(b, kPooledBufferSize); }

}  // namespace

BufferPool::~BufferPool() {
  for (char* b : free_) unmap_buffer(b);
}

char* BufferPool::acquire() {
  if (free_.empty()) return map_buffer();
  char* b = free_.back();
  free_.pop_back();
  low_ = std::min(low_, free_.size());
  return b;
}

void BufferPool::release(char* buffer) {
  if (!buffer) return;
  if (!trimmed_ && free_.size() >= kKept) {
    unmap_buffer(buffer);
    return;
  }
  free_.push_back(buffer);
}

bool BufferPool::holds_surplus() const { return free_.size() > kKept; }

void BufferPool::trim() {
  const std::size_t release = surplus(free_.size(), low_, earlier_low_, kKept);
  // The ones given back first go: the last are the warmest.
  for (std::size_t i = 0; i < release; ++i) unmap_buffer(free_[i]);
  free_.erase(free_.begin(), free_.begin() + static_cast<std::ptrdiff_t>(release));
  earlier_low_ = low_ - std::min(low_, release);
  low_ = free_.size();
}

}  // namespace sys
