/*
 * Moves a connection's bytes through either a socket or a MemoryPipe, chosen on each call by
 * whether memory_ is set. A receive that finds nothing reports would-block on both paths, and the
 * caller then waits. On a socket, results also update readiness_, which the event loop shares.
 */
#include "sys/transport.h"

#include <sys/socket.h>

#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <utility>

namespace sys {

void MemoryPipe::send(std::string_view bytes) {
  // An empty piece in the queue would make read_now return 0, which readers take as the end of
  // input.
  if (bytes.empty()) return;
  input_.emplace_back(bytes);
  wake_reader();
}

void MemoryPipe::close_input() {
  input_closed_ = true;
  wake_reader();
}

void MemoryPipe::wake_reader() {
  // The slot is emptied before the call, so each registered wait is woken at most once.
  if (Wake wake = std::exchange(waiting_reader_, {})) wake();
}

std::ptrdiff_t MemoryPipe::read_now(char* data, std::size_t size) {
  // The close shows only once the queue is empty, so bytes sent before it are still read.
  if (input_.empty()) return input_closed_ ? 0 : -1;
  output_at_reads_.push_back(output_.size());
  const std::string& front = input_.front();
  // A read stays within one piece: of 5 bytes with room for 3, it takes 3, then 2, then drops the
  // piece.
  const std::size_t n = std::min(size, front.size() - input_offset_);
  std::memcpy(data, front.data() + input_offset_, n);
  input_offset_ += n;
  if (input_offset_ == front.size()) {
    input_.pop_front();
    input_offset_ = 0;
  }
  return static_cast<std::ptrdiff_t>(n);
}

// The source keeps fd -1 and no pipe, so its destructor closes nothing.
Transport::Transport(Transport&& other) noexcept
    : executor_(other.executor_), loop_(other.loop_), memory_(std::exchange(other.memory_, nullptr)) {
  readiness_.fd = std::exchange(other.readiness_.fd, -1);
  readiness_.input_ready = other.readiness_.input_ready;
  readiness_.output_ready = other.readiness_.output_ready;
}

IoResult Transport::receive_some(std::span<char> to) {
  if (!memory_) {
    IoResult r = sys::receive_some(readiness_.fd, to);
    // Fewer bytes than asked for: the socket is empty now, and anything that
    // arrives after this call is reported by the loop. Not so once the peer
    // has finished: its end may still wait behind the bytes taken.
    const bool emptied = would_block(r.error) || (!r.error && r.count > 0 && r.count < to.size());
    if (emptied && !readiness_.input_finished) readiness_.input_ready = false;
    return r;
  }
  const std::ptrdiff_t n = memory_->read_now(to.data(), to.size());
  if (n < 0) return {0, std::make_error_code(std::errc::resource_unavailable_try_again)};
  return {static_cast<std::size_t>(n), {}};
}

IoResult Transport::sent(IoResult r) {
  if (would_block(r.error)) readiness_.output_ready = false;
  return r;
}

IoResult Transport::send_all(std::string_view first, std::string_view second, More more) {
  if (!memory_) return sent(sys::send_all(readiness_.fd, first, second, more));
  if (memory_->closed_ || memory_->output_shut_) return {0, std::make_error_code(std::errc::broken_pipe)};
  memory_->output_.append(first).append(second);
  return {first.size() + second.size(), {}};
}

IoResult Transport::send_file(int fd, std::int64_t offset, std::int64_t count) {
  if (!memory_) return sent(sys::send_file(readiness_.fd, fd, offset, count));
  const std::size_t before = memory_->output_.size();
  // The file is read straight into the grown output, then trimmed: with 10 bytes before and 40 of
  // 100 read, the size goes 110, then 50, and the result is file_ended_early.
  memory_->output_.resize(before + static_cast<std::size_t>(count));
  IoResult r = sys::read_at(fd, {memory_->output_.data() + before, static_cast<std::size_t>(count)}, offset);
  memory_->output_.resize(before + r.count);
  if (!r.error && r.count < static_cast<std::size_t>(count)) r.error = sys::Errc::file_ended_early;
  return r;
}

void Transport::shutdown_send() {
  if (!memory_) ::shutdown(readiness_.fd, SHUT_WR);
  else memory_->output_shut_ = true;
}

void Transport::close() {
  // Only an explicit close marks the pipe; the destructor calls just close_socket.
  if (memory_) memory_->closed_ = true;
  close_socket();
}

void Transport::close_socket() {
  if (readiness_.fd < 0) return;
  // Must precede ::close, after which the system may give the same descriptor number to another
  // file.
  if (loop_) loop_->forget(readiness_);
  ::close(std::exchange(readiness_.fd, -1));
}

}  // namespace sys
