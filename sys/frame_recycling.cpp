#include "sys/frame_recycling.h"

#include <algorithm>
#include <new>
#include <utility>

#include "sys/loop_context.h"
#include "sys/spares.h"

namespace sys {

namespace {

// The cache of the loop that runs on this thread, if one does.
thread_local FrameCache* this_loops_cache = nullptr;

}  // namespace

FrameCache::~FrameCache() {
  for (Block*& head : free_) {
    while (head) ::operator delete(std::exchange(head, head->next));
  }
}

FrameCache* FrameCache::attach(FrameCache* cache) { return std::exchange(this_loops_cache, cache); }

void* FrameCache::take(std::size_t size) {
  const std::size_t c = class_of(size);
  if (c < kClasses) {
    if (Block* b = free_[c]) {
      free_[c] = b->next;
      kept_bytes_ -= class_bytes(c);
      if (--count_[c] < unused_[c]) unused_[c] = count_[c];
      taken_[c] = true;
      return b;
    }
    taken_[c] = true;
    return ::operator new(class_bytes(c));
  }
  return ::operator new(size);
}

void FrameCache::give(void* block, std::size_t size) {
  const std::size_t c = class_of(size);
  if (c < kClasses) {
    free_[c] = ::new (block) Block{free_[c]};
    ++count_[c];
    kept_bytes_ += class_bytes(c);
    return;
  }
  ::operator delete(block);
}

void FrameCache::trim() {
  // Released in two passes: first the classes no take asked for, then, if
  // what is left is still over the bound, what the others did not need.
  for (int pass = 0; pass < 2; ++pass) {
    const bool over = kept_bytes_ > kKeptBytes;
    if (pass == 1 && !over) break;
    for (std::size_t c = 0; c < kClasses; ++c) {
      const bool idle = !taken_[c] && !taken_earlier_[c];
      std::size_t release = 0;
      if (pass == 0 && idle) release = count_[c];
      if (pass == 1 && !idle) release = surplus(count_[c], unused_[c], unused_earlier_[c], 0);
      if (release == 0) continue;
      // The first blocks of the list were given back last; the ones
      // released are the rest.
      const std::size_t keep = count_[c] - release;
      Block** link = &free_[c];
      for (std::size_t i = 0; i < keep; ++i) link = &(*link)->next;
      Block* b = std::exchange(*link, nullptr);
      while (b) ::operator delete(std::exchange(b, b->next));
      kept_bytes_ -= release * class_bytes(c);
      count_[c] = keep;
      unused_[c] -= std::min(unused_[c], release);
    }
  }
  for (std::size_t c = 0; c < kClasses; ++c) {
    taken_earlier_[c] = std::exchange(taken_[c], false);
    unused_earlier_[c] = unused_[c];
    unused_[c] = count_[c];
  }
}

}  // namespace sys

namespace sys::frames {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under the sanitizers every block comes from the heap by its own size and
// goes back with it, so that they can check that the compiler hands each
// frame back with the size it was made with.
void* allocate(std::size_t size) { return ::operator new(size); }
void deallocate(void* block, std::size_t size) { ::operator delete(block, size); }
#else
void* allocate(std::size_t size) {
  if (FrameCache* cache = this_loops_cache) return cache->take(size);
  return ::operator new(FrameCache::heap_bytes(size));
}
void deallocate(void* block, std::size_t size) {
  if (FrameCache* cache = this_loops_cache) {
    cache->give(block, size);
    return;
  }
  ::operator delete(block);
}
#endif

}  // namespace sys::frames
