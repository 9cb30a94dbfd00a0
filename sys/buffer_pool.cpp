#include "sys/buffer_pool.h"

#include <sys/mman.h>

#include <chrono>
#include <new>
#include <system_error>

#include "sys/event_loop.h"

namespace sys {

namespace {

// Free buffers kept for reuse; beyond this many they go back to the system.
// It covers the idle connections a loop lets keep their input buffer and a
// few replies in progress, so that connections coming and going do not map
// and unmap pages all the time.
constexpr std::size_t kKept = kIdleWithBuffers + 8;

// Buffers beyond kKept, given back by a busy loop (a turn that serves
// hundreds of connections takes as many buffers), go back to the system this
// long after the first of them, not one by one as they come: the next turn
// would only map them again.
constexpr std::chrono::milliseconds kReturnDelay{100};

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
  return b;
}

void BufferPool::release(char* buffer) {
  if (!buffer) return;
  if (free_.size() < kKept) {
    free_.push_back(buffer);
    return;
  }
  if (!loop_) {
    unmap_buffer(buffer);
    return;
  }
  free_.push_back(buffer);
  if (!return_planned_) {
    return_planned_ = true;
    loop_->after(kReturnDelay, [this](std::error_code) { return_surplus(); });
  }
}

void BufferPool::return_surplus() {
  return_planned_ = false;
  while (free_.size() > kKept) {
    unmap_buffer(free_.back());
    free_.pop_back();
  }
}

}  // namespace sys
