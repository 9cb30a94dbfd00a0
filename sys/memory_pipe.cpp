/*
 * Queues the peer's bytes as separate pieces for read_now and hands over collected output, waking
 * the waiting reader or writer after each change.
 */
#include "sys/memory_pipe.h"

#include <algorithm>
#include <cstring>

namespace sys {

void MemoryPipe::send(std::string_view bytes) {
  // An empty piece would make read_now return 0, which means end of input.
  if (bytes.empty()) return;
  input_.emplace_back(bytes);
  wake(waiting_reader_);
}

void MemoryPipe::close_input() {
  input_closed_ = true;
  wake(waiting_reader_);
}

std::string MemoryPipe::take_output() {
  taken_ += output_.size();
  std::string out = std::exchange(output_, {});
  wake(waiting_writer_);
  return out;
}

void MemoryPipe::wake(Wake& waiting) {
  // Cleared before the call, so that a wait the callback registers is kept.
  if (Wake w = std::exchange(waiting, {})) w();
}

std::ptrdiff_t MemoryPipe::read_now(char* data, std::size_t size) {
  if (input_.empty()) return input_closed_ ? 0 : -1;
  output_at_reads_.push_back(taken_ + output_.size());
  const std::string& front = input_.front();
  // Never crosses pieces: 10 bytes read by fours give 4, 4, 2.
  const std::size_t n = std::min(size, front.size() - input_offset_);
  std::memcpy(data, front.data() + input_offset_, n);
  input_offset_ += n;
  if (input_offset_ == front.size()) {
    input_.pop_front();
    input_offset_ = 0;
  }
  return static_cast<std::ptrdiff_t>(n);
}

}  // namespace sys
