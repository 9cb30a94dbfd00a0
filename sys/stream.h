// A stream: one connection's byte stream, over an accepted socket or, for
// tests, over an in-memory pipe (its twin: the same calls, the same partial
// progress). It owns the descriptor and its readiness, the input buffer and
// the output queue, and does every receive, send and sendfile of the
// connection and every wait for them.
//
// Output is a queue of pieces, bytes (copied into the output buffer, or
// lent by the caller) and regions of open files, that one pump sends in
// order: flush_now() sends what the socket takes without waiting, flush()
// waits as needed until the queue is empty. Between the two, every split of
// every write is the same path.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>

#include "sys/event_loop.h"
#include "sys/io.h"
#include "sys/loop_context.h"
#include "sys/memory_pipe.h"
#include "sys/storage_kind.h"

namespace sys {

// File regions up to this size are read into the output buffer when they
// fit, to leave with what precedes them in one send; larger ones are sent
// by the kernel from the file.
inline constexpr std::int64_t kInlineRegionBytes = 16 * 1024;

// A file region on storage that may wait is read on a blocking thread this
// many bytes at a time and sent from memory: a sendfile from it could wait
// on the loop.
inline constexpr std::int64_t kStagedRegionBytes = 128 * 1024;

class Stream {
 public:
  using Executor = LoopContext::Executor;
  // Pieces the output queue holds at most.
  static constexpr std::size_t kMaxPieces = 8;

  // Whether a socket's first bytes are in when it is accepted: the listener
  // hands connections over only once they are (TCP_DEFER_ACCEPT), or not.
  enum class FirstBytes { awaited, with_accept };

  // An accepted socket (non-blocking), served on the loop. With its first
  // bytes in, the first read is tried at once and the socket is registered
  // with the loop only when it must wait; else the first read waits.
  Stream(LoopContext& loop, int fd, FirstBytes first);
  // The in-memory twin; the pipe must outlive the stream.
  Stream(LoopContext& loop, MemoryPipe& pipe);
  // Closes the stream (if still open) and gives its buffers back.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  LoopContext& loop() const { return *loop_; }
  Executor executor() const { return loop_->executor(); }
  // The socket; -1 for the in-memory twin, or once closed.
  int native_handle() const { return readiness_.fd_; }

  // --- Input, through the input buffer (kPooledBufferSize bytes) ---

  // Bytes received and not yet consumed.
  std::string_view buffered() const { return {in_ + in_begin_, in_end_ - in_begin_}; }
  void consume(std::size_t n) { in_begin_ += n; }
  // Puts bytes back into the emptied input buffer (at most its size): the
  // start of what followed bytes the caller took out and collected apart.
  void unread(std::string_view bytes);
  // Receives what has arrived (at most cap bytes) without waiting; returns
  // the count, 0 when nothing has, or at the end of input.
  std::size_t receive_now(std::size_t cap = kPooledBufferSize);
  // Receives more (at most cap bytes), waiting until something arrives.
  // Returns 0 only with ec set: at the end of input, on a failure, or with
  // no_buffer_space when the buffer is full of unconsumed bytes.
  asio::awaitable<std::size_t> receive(std::size_t cap, std::error_code& ec);
  // The input has ended (the peer finished sending, or a read failed).
  bool input_ended() const { return input_ended_; }
  // The arrival stamp (LoopContext::arrival_stamp) of the latest bytes.
  std::uint64_t received_at() const { return received_at_; }
  // Runs the handler (with an error code) once bytes or the end of input
  // may be waiting, with no task waiting meanwhile: a parked connection.
  template <class Handler>
  void when_readable(Handler&& handler);

  // --- Output, queued and then sent by the pump ---

  // Free bytes in the output buffer.
  std::size_t room() const { return kOutputBytes - out_used_; }
  // Queues a copy of the bytes; false, with nothing queued, when they do
  // not fit: flush first.
  bool put(std::string_view bytes);
  // n bytes of the output buffer to fill in place and then commit (n or
  // fewer); null when they do not fit.
  char* reserve(std::size_t n);
  void commit(std::size_t n);
  // Queues the bytes themselves: they must stay as they are until flushed.
  bool put_view(std::string_view bytes);
  // Queues length bytes of the open file fd from offset; storage says
  // where the file lives. The regions queued at one time are of one file
  // system (a reply's file): false for another until the queue is sent.
  bool put_region(int fd, std::int64_t offset, std::int64_t length, const FileStorage& storage = {});
  // Whether queued output waits to be sent.
  bool output_queued() const { return first_ < count_; }
  // How many more pieces (lent bytes, regions, or copies that do not extend
  // the last piece) the queue takes before it must be flushed.
  std::size_t free_pieces() const { return kMaxPieces - (count_ - first_); }

  // Sends what is queued as far as the socket takes it now; true when the
  // queue is empty, false when flush() must wait for the rest.
  bool flush_now();
  // Sends everything queued, waiting as needed. On a write failure the
  // queue is dropped and the failure kept (write_error).
  asio::awaitable<void> flush();
  // The first failure met while sending, if any: the rest is dropped.
  const std::error_code& write_error() const { return write_error_; }
  // Drops the queue from its first piece that is not a copy in the output
  // buffer (lent bytes, or a file region): for a caller that can no longer
  // vouch for what it lent.
  void drop_lent();
  // The bytes dropped because a queued file region came out short (the file
  // had shrunk): the rest of the region and everything queued after it.
  // Counted anew after each call.
  std::int64_t take_output_cut() { return std::exchange(output_cut_, 0); }

  // --- The end ---

  // Shuts down the sending side (the peer sees the end of the stream).
  void shutdown_send();
  // Closes the stream; its waits end without running.
  void close();
  // Completes after the delay.
  asio::awaitable<void> pause(std::chrono::milliseconds delay);

  // Gives the buffers back to the loop's pool while they hold nothing.
  void release_idle_buffers();

 private:
  // One piece of queued output: bytes, or a region of a file.
  struct Piece {
    const char* data = nullptr;  // the bytes, when fd < 0
    std::int64_t size = 0;
    int fd = -1;
    std::int64_t offset = 0;  // of the region in the file
    bool is_region() const { return fd >= 0; }
  };
  // The output buffer is the front of a pooled block, and the queue of
  // pieces its back: a stream with nothing to send holds neither.
  static constexpr std::size_t kOutputBytes = kPooledBufferSize - kMaxPieces * sizeof(Piece);

  // What the pump waits for when it cannot go on.
  enum class Stall : std::uint8_t { none, writable, storage };

  bool input_may_be_waiting() const;
  IoResult receive_some(std::span<char> to);
  IoResult send_some(std::span<const std::string_view> parts, More more);
  IoResult send_region(const Piece& p, std::int64_t count);
  // Drops n sent bytes from the front of the queue.
  void advance(std::int64_t n);
  void drop_output();
  // A region came out short by `missing` bytes: drops them and every piece
  // after the one at index i.
  void cut_after(std::size_t i, std::int64_t missing);
  bool push(const Piece& p);
  // Takes a pooled block for the output buffer and the queue.
  void acquire_output();
  // Reads the small regions at the front of the queue into the output
  // buffer, to go out with the bytes around them; false when the front one
  // must wait for storage.
  bool inline_small_regions();
  // Sends the front region (a window of it); false when it must stall.
  bool send_front_region();
  // Does what stalled the pump on storage, on a blocking thread.
  asio::awaitable<void> load_front_region();
  // Reads the front region's next bytes into the staging buffer, on a
  // blocking thread.
  asio::awaitable<void> stage_front_region();
  template <class Handler>
  void hold_reader(Handler&& handler);
  template <class Handler>
  void hold_writer(Handler&& handler);
  template <class Token>
  auto async_readable(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>([this](auto h) { hold_reader(std::move(h)); },
                                                              token);
  }
  template <class Token>
  auto async_writable(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>([this](auto h) { hold_writer(std::move(h)); },
                                                              token);
  }

  LoopContext* loop_;
  Readiness readiness_;
  MemoryPipe* memory_ = nullptr;

  char* in_ = nullptr;  // pooled, or none
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::uint64_t received_at_ = 0;

  char* out_ = nullptr;  // pooled, or none
  std::size_t out_used_ = 0;
  Piece* pieces_ = nullptr;  // kMaxPieces of them, behind the output buffer
  std::uint8_t first_ = 0;   // the queue is pieces_[first_, count_)
  std::uint8_t count_ = 0;
  Stall stall_ = Stall::none;
  bool stalled_inline_ = false;  // the storage stall is the read of a small region
  bool input_ended_ = false;
  // Where the queued regions' file lives.
  FileStorage region_storage_{};
  // The front region's next bytes, read on a blocking thread from storage
  // that may wait, to go before the rest of it.
  std::unique_ptr<char[]> staging_;
  std::string_view staged_;
  // The front region is known to be in memory up to here (file offset).
  std::int64_t region_checked_until_ = -1;
  std::error_code write_error_;
  std::int64_t output_cut_ = 0;
};

template <class Handler>
void Stream::hold_reader(Handler&& handler) {
  using H = std::decay_t<Handler>;
  if (memory_) {
    // A handler may be move-only; the pipe's wake is copyable.
    auto held = std::make_shared<H>(std::forward<Handler>(handler));
    auto run = [executor = executor(), held] {
      asio::post(executor, [held] { std::move (*held)(std::error_code()); });
    };
    if (memory_->readable()) run();
    else memory_->waiting_reader_ = std::move(run);
    return;
  }
  std::error_code ec;
  if (loop_->events().hold_reader(readiness_, std::forward<Handler>(handler), ec)) return;
  // Ready already (or not watchable): completes from the queue, never
  // inside its own start. (The handler was not taken: it is still here.)
  // Queued in the loop's blocks, as every handler a request queues.
  asio::post(executor(),
             asio::bind_allocator(frames::Allocator<void>(), [h = H(std::forward<Handler>(handler)),
                                                              ec]() mutable { std::move(h)(ec); }));
}

template <class Handler>
void Stream::hold_writer(Handler&& handler) {
  using H = std::decay_t<Handler>;
  if (memory_) {
    auto held = std::make_shared<H>(std::forward<Handler>(handler));
    auto run = [executor = executor(), held] {
      asio::post(executor, [held] { std::move (*held)(std::error_code()); });
    };
    if (memory_->room() > 0 || memory_->closed_ || memory_->output_shut_) run();
    else memory_->waiting_writer_ = std::move(run);
    return;
  }
  std::error_code ec;
  if (loop_->events().hold_writer(readiness_, std::forward<Handler>(handler), ec)) return;
  asio::post(executor(),
             asio::bind_allocator(frames::Allocator<void>(), [h = H(std::forward<Handler>(handler)),
                                                              ec]() mutable { std::move(h)(ec); }));
}

template <class Handler>
void Stream::when_readable(Handler&& handler) {
  hold_reader(std::forward<Handler>(handler));
}

}  // namespace sys
