#include "http/buffer_pool.h"

#include <vector>

namespace http {

namespace {

// Free buffers kept for reuse; beyond this many they go back to the heap.
constexpr std::size_t kKeptPerThread = 32;

struct Pool {
  std::vector<char*> free;
  ~Pool() {
    for (char* b : free) delete[] b;
  }
};

thread_local Pool pool;

}  // namespace

char* acquire_buffer() {
  if (pool.free.empty()) return new char[kPooledBufferSize];
  char* b = pool.free.back();
  pool.free.pop_back();
  return b;
}

void release_buffer(char* buffer) {
  if (!buffer) return;
  if (pool.free.size() >= kKeptPerThread) {
    delete[] buffer;
    return;
  }
  pool.free.push_back(buffer);
}

}  // namespace http
