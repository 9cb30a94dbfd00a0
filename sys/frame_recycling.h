// Coroutine frames and queued handlers (and connection records) come from
// the loop that runs on the calling thread: a loop keeps the blocks its
// requests are done with, by size class, and hands them out again, so that
// a request in steady state takes no memory from the heap for them.
//
// Asio allocates both through thread_info_base::allocate and deallocate for
// a purpose tag; this header, included ahead of every source file (CMake's
// -include), gives the tags of frames, handlers and executor functions this
// system's own allocation. Asio's own caches hold two blocks of at most
// 1 KiB per tag, which a request's frames outgrow.
#pragma once

#include <cstddef>

#include <asio/detail/thread_info_base.hpp>

namespace sys::frames {

// A block of at least size bytes, aligned for any type: from the calling
// thread's loop when one runs there, else from the heap.
void* allocate(std::size_t size);
// Takes back a block that allocate gave for the same size.
void deallocate(void* block, std::size_t size);

// The same blocks as an allocator, for a handler of the loop's own to carry
// (asio::bind_allocator).
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(frames::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { frames::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const Allocator<U>&) const {
    return true;
  }
};

}  // namespace sys::frames

namespace asio::detail {

template <>
inline void* thread_info_base::allocate(thread_info_base::awaitable_frame_tag, thread_info_base*,
                                        std::size_t size, std::size_t) {
  return sys::frames::allocate(size);
}
template <>
inline void thread_info_base::deallocate(thread_info_base::awaitable_frame_tag, thread_info_base*,
                                         void* pointer, std::size_t size) {
  sys::frames::deallocate(pointer, size);
}
template <>
inline void* thread_info_base::allocate(thread_info_base::executor_function_tag, thread_info_base*,
                                        std::size_t size, std::size_t) {
  return sys::frames::allocate(size);
}
template <>
inline void thread_info_base::deallocate(thread_info_base::executor_function_tag, thread_info_base*,
                                         void* pointer, std::size_t size) {
  sys::frames::deallocate(pointer, size);
}

}  // namespace asio::detail
