#include "http/buffer_pool.h"

#include <sys/mman.h>

#include <chrono>
#include <new>
#include <system_error>
#include <vector>

#include "sys/event_loop.h"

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

// Buffers beyond kKeptPerThread, given back by a busy loop (a turn that
// serves hundreds of connections takes as many buffers), go back to the
// system this long after the first of them, not one by one as they come:
// the next turn would only map them again.
constexpr std::chrono::milliseconds kReturnDelay{100};

struct Pool {
  std::vector<char*> free;
  bool return_planned = false;
  ~Pool() {
    for (char* b : free) unmap_buffer(b);
  }
};

thread_local Pool pool;

void return_surplus() {
  pool.return_planned = false;
  while (pool.free.size() > kKeptPerThread) {
    unmap_buffer(pool.free.back());
    pool.free.pop_back();
  }
}

}  // namespace

char* acquire_buffer() {
  if (pool.free.empty()) return map_buffer();
  char* b = pool.free.back();
  pool.free.pop_back();
  return b;
}

void release_buffer(char* buffer) {
  if (!buffer) return;
  if (pool.free.size() < kKeptPerThread) {
    pool.free.push_back(buffer);
    return;
  }
  sys::EventLoop* loop = sys::EventLoop::current();
  if (!loop) {
    unmap_buffer(buffer);
    return;
  }
  pool.free.push_back(buffer);
  if (!pool.return_planned) {
    pool.return_planned = true;
    loop->async_sleep(kReturnDelay, [](std::error_code) { return_surplus(); });
  }
}

std::size_t pooled_buffers() { return pool.free.size(); }

}  // namespace http
