#include "http/buffer_pool.h"

#include <sys/mman.h>

#include <new>
#include <vector>

namespace http {

namespace {

// Free buffers kept for reuse; beyond this many they go back to the system.
// It covers the idle connections a loop lets keep their input buffer and a
// few replies in progress, so that connections coming and going do not map
// and unmap pages all the time.
constexpr std::size_t kKeptPerThread = kIdleWithBuffers + 8;

// Buffers are mapped pages of their own rather than heap memory: after a
// burst of busy connections, the ones given back leave the process at once
// instead of staying resident in the heap.
char* map_buffer() {
  void* p = ::mmap(nullptr, kPooledBufferSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void unmap_buffer(char* b) { ::munmap(b, kPooledBufferSize); }

struct Pool {
  std::vector<char*> free;
  ~Pool() {
    for (char* b : free) unmap_buffer(b);
  }
};

thread_local Pool pool;

}  // namespace

char* acquire_buffer() {
  if (pool.free.empty()) return map_buffer();
  char* b = pool.free.back();
  pool.free.pop_back();
  return b;
}

void release_buffer(char* buffer) {
  if (!buffer) return;
  if (pool.free.size() >= kKeptPerThread) {
    unmap_buffer(buffer);
    return;
  }
  pool.free.push_back(buffer);
}

}  // namespace http
