/*
 * Moves a connection's bytes through a kernel socket or, when memory_ is set, through the
 * in-process queues of a MemoryPipe, keeping the system calls' return conventions either way.
 * Chunks queued by MemoryPipe::send come out of recv_now by way of read_now, while sent bytes
 * collect in output_.
 */
#include "http/transport.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace http {

void MemoryPipe::send(std::string_view bytes) {
  // An empty chunk would make read_now return 0, which means end of input.
  if (bytes.empty()) return;
  input_.emplace_back(bytes);
  wake_reader();
}

void MemoryPipe::close_input() {
  input_closed_ = true;
  wake_reader();
}

void MemoryPipe::wake_reader() {
  // The wake is swapped out before it runs, so a reader that waits again from inside it keeps its
  // new registration.
  if (Wake wake = std::exchange(waiting_reader_, {})) wake();
}

std::ptrdiff_t MemoryPipe::read_now(char* data, std::size_t size) {
  // Queued chunks drain before a close shows: 0 is end of input, -1 is nothing yet.
  if (input_.empty()) return input_closed_ ? 0 : -1;
  output_at_reads_.push_back(output_.size());
  const std::string& front = input_.front();
  // A read stays within one chunk: 10 bytes read with size 4 come as 4, 4 and 2.
  const std::size_t n = std::min(size, front.size() - input_offset_);
  std::memcpy(data, front.data() + input_offset_, n);
  input_offset_ += n;
  if (input_offset_ == front.size()) {
    input_.pop_front();
    input_offset_ = 0;
  }
  return static_cast<std::ptrdiff_t>(n);
}

ssize_t Transport::recv_now(char* data, std::size_t size) {
  if (!memory_) return ::recv(socket_.native_handle(), data, size, MSG_DONTWAIT);
  const std::ptrdiff_t n = memory_->read_now(data, size);
  if (n < 0) errno = EAGAIN;
  return n;
}

ssize_t Transport::send_now(const iovec* iov, int count, int flags) {
  if (!memory_) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | flags);
  }
  if (memory_->closed_ || memory_->output_shut_) {
    errno = EPIPE;
    return -1;
  }
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    memory_->output_.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    total += iov[i].iov_len;
  }
  return static_cast<ssize_t>(total);
}

ssize_t Transport::send_file_now(int fd, off_t* offset, std::size_t count) {
  if (!memory_) return ::sendfile(socket_.native_handle(), fd, offset, count);
  char chunk[16384];
  // Moves at most 16384 bytes per call, so callers must go by the returned count.
  const ssize_t n = ::pread(fd, chunk, std::min(count, sizeof chunk), *offset);
  if (n <= 0) return n;
  memory_->output_.append(chunk, static_cast<std::size_t>(n));
  *offset += n;
  return n;
}

void Transport::shutdown_send() {
  if (!memory_) ::shutdown(socket_.native_handle(), SHUT_WR);
  else memory_->output_shut_ = true;
}

void Transport::close() {
  if (memory_) memory_->closed_ = true;
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace http
