/*
 * Moves one connection's bytes between a socket, or an in-memory pipe, and pooled buffers, keeping
 * storage reads that may wait off the loop. Received bytes gather between in_begin_ and in_end_,
 * and receive() alternates receive_now() with a wait for readiness. Output is queued by put,
 * put_view and put_region as pieces between first_ and count_. flush_now() inlines small file
 * regions, sends bytes and regions in order, and when it cannot go on leaves the reason in stall_;
 * flush() reads that reason, waits on the socket or on a blocking thread, and pumps again. The
 * queue must not be touched while flush() is suspended.
 */
#include "sys/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "sys/blocking_pool.h"

namespace sys {

namespace {

// Awaits with this token hand back the error as a value to unpack, so a failed wait does not
// throw.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A file is sent at most this many bytes at a time, each window found in
// memory first (or brought there by a blocking thread): a send never waits
// on storage.
constexpr std::int64_t kSendFileWindow = 4 << 20;

std::error_code would_block_error() {
  return std::make_error_code(std::errc::resource_unavailable_try_again);
}

}  // namespace

Stream::Stream(LoopContext& loop, int fd, FirstBytes first) : loop_(&loop), readiness_(fd) {
  // Without its first bytes, a new connection's first read would find
  // nothing: it waits for them instead (its registration then costs no
  // failed read).
  readiness_.input_ready_ = first == FirstBytes::with_accept;
}

Stream::Stream(LoopContext& loop, MemoryPipe& pipe) : loop_(&loop), memory_(&pipe) {}

// Closing comes first, so the descriptor has left the loop's events before the buffers go back to
// the pool.
Stream::~Stream() {
  close();
  loop_->buffers().release(in_);
  loop_->buffers().release(out_);
}

// --- Input ---

bool Stream::input_may_be_waiting() const { return memory_ ? memory_->readable() : readiness_.input_ready_; }

// A negative count from the pipe becomes a would-block error. A count of 0 without an error passes
// through unchanged, and receive_now() takes it for the end of input.
IoResult Stream::receive_some(std::span<char> to) {
  if (memory_) {
    const std::ptrdiff_t n = memory_->read_now(to.data(), to.size());
    if (n < 0) return {0, would_block_error()};
    return {static_cast<std::size_t>(n), {}};
  }
  IoResult r = sys::receive_some(readiness_.fd_, to);
  // Fewer bytes than asked for: the socket is empty now, and anything that
  // arrives after this call is reported by the loop. Not so once the peer
  // has finished: its end may still wait behind the bytes taken.
  const bool emptied = would_block(r.error) || (!r.error && r.count > 0 && r.count < to.size());
  // Asking for 4000 bytes and getting 300 clears the flag; getting all 4000 leaves it set, since
  // more may be waiting.
  if (emptied && !readiness_.input_finished_) readiness_.input_ready_ = false;
  return r;
}

// Unconsumed bytes move to the front only once the data has reached the end of the buffer, so most
// reads copy nothing. With bytes 6000 to the end still unconsumed, they are moved to 0 and the
// freed 6000 bytes take the read. A view taken from buffered() does not survive this move.
std::size_t Stream::receive_now(std::size_t cap) {
  if (input_ended_ || !input_may_be_waiting()) return 0;
  if (!in_) in_ = loop_->buffers().acquire();
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  if (in_end_ == kPooledBufferSize && in_begin_ > 0) {
    std::memmove(in_, in_ + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  const std::size_t room = std::min(cap, kPooledBufferSize - in_end_);
  // No room is not the end of input: it returns 0 and leaves input_ended_ alone.
  if (room == 0) return 0;
  const IoResult r = receive_some({in_ + in_end_, room});
  if (r.count > 0) {
    in_end_ += r.count;
    received_at_ = loop_->arrival_stamp();
    return r.count;
  }
  // The end of the input, or a failure that ends it.
  if (!would_block(r.error)) input_ended_ = true;
  return 0;
}

// Overwrites whatever the buffer holds and cuts off bytes beyond its size, so the caller must have
// consumed everything first.
void Stream::unread(std::string_view bytes) {
  if (!in_) in_ = loop_->buffers().acquire();
  const std::size_t n = std::min(bytes.size(), kPooledBufferSize);
  std::memcpy(in_, bytes.data(), n);
  in_begin_ = 0;
  in_end_ = n;
}

asio::awaitable<std::size_t> Stream::receive(std::size_t cap, std::error_code& ec) {
  for (;;) {
    if (input_ended_) {
      ec = asio::error::eof;
      co_return 0;
    }
    const std::size_t unconsumed = in_end_ - in_begin_;
    // Tested before reading, because receive_now() returns 0 for a full buffer too and the loop
    // would then turn without end. A cap of 0 gives the same error.
    if (std::min(cap, kPooledBufferSize - unconsumed) == 0) {
      ec = std::make_error_code(std::errc::no_buffer_space);
      co_return 0;
    }
    // A read only when bytes may be there: after one that left the socket
    // empty, the loop says when more arrive.
    if (input_may_be_waiting()) {
      // After a 0 the next round looks again at the end of input and at readiness, which
      // receive_now() may just have changed.
      if (const std::size_t n = receive_now(cap)) co_return n;
      continue;
    }
    auto [err] = co_await async_readable(use_tuple);
    if (err) {
      ec = err;
      input_ended_ = true;
      co_return 0;
    }
  }
}

// --- Output ---

void Stream::acquire_output() {
  // The piece array lives in the tail of the same block, so one acquisition provides both. The
  // pieces must be constructed there before use, and the assertion keeps their start aligned.
  out_ = loop_->buffers().acquire();
  static_assert(kOutputBytes % alignof(Piece) == 0);
  pieces_ = reinterpret_cast<Piece*>(out_ + kOutputBytes);
  for (std::size_t i = 0; i < kMaxPieces; ++i) ::new (static_cast<void*>(pieces_ + i)) Piece{};
}

// Pieces already sent still take slots until the array is full; then the rest slide down. With
// first_ 3 and count_ 8, pieces 3 to 7 move to 0 to 4 and count_ becomes 5. Indexes and references
// to pieces do not hold across a push.
bool Stream::push(const Piece& p) {
  if (!out_) acquire_output();
  if (count_ == kMaxPieces) {
    if (first_ == 0) return false;
    std::copy(pieces_ + first_, pieces_ + count_, pieces_);
    count_ -= first_;
    first_ = 0;
  }
  pieces_[count_++] = p;
  return true;
}

char* Stream::reserve(std::size_t n) {
  if (n > room()) return nullptr;
  // Bytes that directly follow the last piece's bytes need no slot of their own, so a full queue
  // can still take them. An empty queue stops at the first test, before pieces_, which may be
  // null, is read.
  const bool extends_last = first_ < count_ && !pieces_[count_ - 1].is_region() &&
                            pieces_[count_ - 1].data + pieces_[count_ - 1].size == out_ + out_used_;
  if (!extends_last && count_ == kMaxPieces && first_ == 0) return nullptr;
  if (!out_) acquire_output();
  return out_ + out_used_;
}

// Adjacent copies merge: a put of 10 bytes and then one of 20 leave a single piece of 30. Each
// commit must follow a reserve of at least n bytes with nothing queued in between.
void Stream::commit(std::size_t n) {
  if (n == 0) return;
  char* at = out_ + out_used_;
  out_used_ += n;
  if (first_ < count_) {
    Piece& last = pieces_[count_ - 1];
    if (!last.is_region() && last.data + last.size == at) {
      last.size += static_cast<std::int64_t>(n);
      return;
    }
  }
  push({at, static_cast<std::int64_t>(n)});  // reserve saw to the room
}

bool Stream::put(std::string_view bytes) {
  if (bytes.empty()) return true;
  char* to = reserve(bytes.size());
  if (!to) return false;
  std::memcpy(to, bytes.data(), bytes.size());
  commit(bytes.size());
  return true;
}

bool Stream::put_view(std::string_view bytes) {
  if (bytes.empty()) return true;
  return push({bytes.data(), static_cast<std::int64_t>(bytes.size())});
}

bool Stream::put_region(int fd, std::int64_t offset, std::int64_t length, const FileStorage& storage) {
  if (length <= 0) return true;
  // One region_storage_ serves the whole queue, so it may change only when no region is queued. It
  // is set after the push succeeds, leaving a refused call without effect.
  const bool regions_queued = first_ < count_ && std::any_of(pieces_ + first_, pieces_ + count_,
                                                             [](const Piece& p) { return p.is_region(); });
  if (regions_queued && (region_storage_.queue != storage.queue || region_storage_.kind != storage.kind))
    return false;
  if (!push({nullptr, length, fd, offset})) return false;
  region_storage_ = storage;
  return true;
}

// With pieces of 100 and 50 bytes, advancing by 120 removes the first and leaves 30 bytes of the
// second. Advancing by 0 only strips empty pieces from the front. The checked offset belongs to
// one region, so it is forgotten whenever the front piece changes.
void Stream::advance(std::int64_t n) {
  // Sent pieces leave the queue, and so do empty ones.
  while (first_ < count_) {
    Piece& p = pieces_[first_];
    const std::int64_t taken = std::min(n, p.size);
    if (p.is_region()) p.offset += taken;
    else p.data += taken;
    p.size -= taken;
    n -= taken;
    if (p.size > 0) break;
    ++first_;
    region_checked_until_ = -1;
  }
}

// Piece i itself stays, already shortened or about to be dropped by the caller. If it lacks 40
// bytes and pieces of 10 and 20 follow, 70 bytes are added to the count.
void Stream::cut_after(std::size_t i, std::int64_t missing) {
  output_cut_ += missing;
  for (std::size_t j = i + 1; j < count_; ++j) output_cut_ += pieces_[j].size;
  count_ = i + 1;
}

// Whether a piece is a copy is told by its address lying inside the output buffer. Everything
// after the first lent piece goes as well, copies included, since sending them would leave a gap
// in the stream.
void Stream::drop_lent() {
  for (std::size_t i = first_; i < count_; ++i) {
    const Piece& p = pieces_[i];
    const bool copied = !p.is_region() && out_ && p.data >= out_ && p.data < out_ + kOutputBytes;
    if (!copied) {
      count_ = i;
      break;
    }
  }
  if (first_ == count_) drop_output();
}

// Output buffer space is reclaimed here as a whole: room() does not grow while a partly sent queue
// remains. The cut count and the write error are kept for the caller.
void Stream::drop_output() {
  first_ = count_ = 0;
  out_used_ = 0;
  region_checked_until_ = -1;
  staged_ = {};
  staging_.reset();
}

// On the pipe, a call that moves no bytes reports would-block, even if its parts were empty;
// flush_now() strips empty front pieces beforehand.
IoResult Stream::send_some(std::span<const std::string_view> parts, More more) {
  if (memory_) {
    if (memory_->closed_ || memory_->output_shut_) return {0, std::make_error_code(std::errc::broken_pipe)};
    IoResult r;
    for (std::string_view part : parts) {
      const std::size_t n = std::min(part.size(), memory_->room());
      memory_->output_.append(part.substr(0, n));
      r.count += n;
      if (n < part.size()) break;
    }
    if (r.count == 0) r.error = would_block_error();
    return r;
  }
  IoResult r = send_gathered(readiness_.fd_, parts, more);
  if (would_block(r.error)) readiness_.output_ready_ = false;
  return r;
}

IoResult Stream::send_region(const Piece& p, std::int64_t count) {
  if (memory_) {
    if (memory_->closed_ || memory_->output_shut_) return {0, std::make_error_code(std::errc::broken_pipe)};
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
        count, static_cast<std::int64_t>(std::min<std::size_t>(memory_->room(), 1 << 20))));
    if (want == 0) return {0, would_block_error()};
    std::string& out = memory_->output_;
    const std::size_t before = out.size();
    // The string grows to the size wanted, is read into in place, and is then trimmed to what
    // came, so a short read leaves no filler bytes in the output.
    out.resize(before + want);
    IoResult r = read_at(p.fd, {out.data() + before, want}, p.offset);
    out.resize(before + r.count);
    if (!r.error && r.count < want) r.error = Errc::file_ended_early;
    return r;
  }
  IoResult r = send_file(readiness_.fd_, p.fd, p.offset, count);
  if (would_block(r.error)) readiness_.output_ready_ = false;
  return r;
}

// Walks the queue up to the first region that is too large or does not fit, turning each smaller
// one into a bytes piece. True means the pump may go on, not that every region was replaced.
bool Stream::inline_small_regions() {
  for (std::size_t i = first_; i < count_; ++i) {
    Piece& p = pieces_[i];
    if (!p.is_region()) continue;
    if (p.size > kInlineRegionBytes || static_cast<std::size_t>(p.size) > room()) return true;
    if (!out_) acquire_output();
    char* to = out_ + out_used_;
    const IoResult r =
        read_without_waiting(region_storage_, p.fd, {to, static_cast<std::size_t>(p.size)}, p.offset);
    if (must_wait_for_storage(r.error)) {
      // What precedes it goes first; the region waits at the front.
      if (i > first_) return true;
      stall_ = Stall::storage;
      stalled_inline_ = true;
      return false;
    }
    out_used_ += r.count;
    const std::int64_t missing = p.size - static_cast<std::int64_t>(r.count);
    p = Piece{to, static_cast<std::int64_t>(r.count)};
    if (missing > 0) {
      // The file shrank: what follows the region cannot go out in its place.
      cut_after(i, missing);
      return true;
    }
  }
  return true;
}

// True means progress, a shortened file or a failure, after which the pump looks at the queue
// again. For a 10 MiB region from offset 0, pages are checked up to 4 MiB; if 1 MiB is sent, the
// next send asks for the remaining 3 MiB without a new check.
bool Stream::send_front_region() {
  Piece& p = pieces_[first_];
  if (region_storage_.may_wait()) {
    // Read on a blocking thread, a piece at a time, and sent from memory.
    stall_ = Stall::storage;
    stalled_inline_ = false;
    return false;
  }
  const std::int64_t window = std::min(p.size, kSendFileWindow);
  if (p.offset >= region_checked_until_) {
    if (!memory_ && region_storage_.kind == StorageKind::local && !pages_cached(p.fd, p.offset, window)) {
      stall_ = Stall::storage;
      stalled_inline_ = false;
      return false;
    }
    region_checked_until_ = p.offset + window;
  }
  const IoResult r = send_region(p, std::min(window, region_checked_until_ - p.offset));
  if (r.error == Errc::file_ended_early) {
    // The file shrank while it was sent: the rest cannot come.
    cut_after(first_, p.size - static_cast<std::int64_t>(r.count));
    drop_output();
    return true;
  }
  advance(static_cast<std::int64_t>(r.count));
  if (!r.error) return true;
  if (would_block(r.error)) {
    stall_ = Stall::writable;
    return false;
  }
  write_error_ = r.error;
  drop_output();
  return true;
}

// True also follows a write failure, as the queue is then dropped, so callers must look at
// write_error(). The error stays set, and output queued later is discarded here unsent.
bool Stream::flush_now() {
  stall_ = Stall::none;
  while (first_ < count_ || !staged_.empty()) {
    if (write_error_) break;
    if (!staged_.empty()) {
      // The start of the front region, read from storage that may wait.
      const std::string_view parts[] = {staged_};
      const IoResult r = send_some(parts, first_ < count_ ? More::yes : More::no);
      staged_.remove_prefix(r.count);
      if (!r.error) continue;
      if (would_block(r.error)) {
        stall_ = Stall::writable;
        return false;
      }
      write_error_ = r.error;
      break;
    }
    if (!inline_small_regions()) return false;
    // Inlining a region whose file has no bytes there leaves an empty piece; it must go before the
    // front is examined.
    advance(0);
    if (first_ == count_) break;
    if (pieces_[first_].is_region()) {
      if (!send_front_region()) return false;
      continue;
    }
    // The bytes up to the next region, in one call; held back for the
    // region when one follows, so that they leave together.
    std::string_view parts[kMaxPieces];
    std::size_t n = 0;
    std::size_t i = first_;
    for (; i < count_ && !pieces_[i].is_region(); ++i)
      parts[n++] = {pieces_[i].data, static_cast<std::size_t>(pieces_[i].size)};
    const IoResult r = send_some({parts, n}, i < count_ ? More::yes : More::no);
    advance(static_cast<std::int64_t>(r.count));
    if (!r.error) continue;
    if (would_block(r.error)) {
      stall_ = Stall::writable;
      return false;
    }
    write_error_ = r.error;
  }
  drop_output();
  return true;
}

// A 300 KiB region goes out in stages of 128, 128 and 44 KiB. The piece moves past the bytes as
// soon as they are read, so staged_ alone holds them until sent, even when the piece has already
// left the queue.
asio::awaitable<void> Stream::stage_front_region() {
  Piece& p = pieces_[first_];
  const int fd = p.fd;
  const std::int64_t offset = p.offset;
  if (!staging_)
    staging_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(kStagedRegionBytes));
  const std::span<char> to(staging_.get(), static_cast<std::size_t>(std::min(p.size, kStagedRegionBytes)));
  const IoResult r = co_await run_blocking(region_storage_.queue, [&] { return read_at(fd, to, offset); });
  staged_ = {to.data(), r.count};
  const std::int64_t got = static_cast<std::int64_t>(r.count);
  if (got < static_cast<std::int64_t>(to.size())) {
    // The file shrank: what was read goes, the rest cannot.
    cut_after(first_, p.size - got);
    count_ = first_;
    co_return;
  }
  p.offset += got;
  p.size -= got;
  if (p.size == 0) ++first_;
}

asio::awaitable<void> Stream::load_front_region() {
  // The small-region stall is tested first: such a region is read into the output buffer even when
  // its storage may wait. inline_small_regions() has already made sure that it fits.
  if (!stalled_inline_ && region_storage_.may_wait()) {
    co_await stage_front_region();
    co_return;
  }
  Piece& p = pieces_[first_];
  const int fd = p.fd;
  const std::int64_t offset = p.offset;
  if (stalled_inline_) {
    // Read in place on a blocking thread, as the loop would have.
    char* to = out_ + out_used_;
    const std::span<char> region(to, static_cast<std::size_t>(p.size));
    const IoResult r =
        co_await run_blocking(region_storage_.queue, [&] { return read_at(fd, region, offset); });
    out_used_ += r.count;
    const std::int64_t missing = p.size - static_cast<std::int64_t>(r.count);
    p = Piece{to, static_cast<std::int64_t>(r.count)};
    if (missing > 0) cut_after(first_, missing);
    co_return;
  }
  const std::int64_t window = std::min(p.size, kSendFileWindow);
  co_await run_blocking(region_storage_.queue, [&] { load_pages(fd, offset, window); });
  // Marking the window as checked lets the next pump send it without asking about its pages again,
  // so the same window does not stall twice.
  region_checked_until_ = offset + window;
}

// A failed wait empties the queue, so the next flush_now() returns true and ends the loop.
asio::awaitable<void> Stream::flush() {
  while (!flush_now()) {
    if (stall_ == Stall::storage) {
      co_await load_front_region();
      continue;
    }
    auto [ec] = co_await async_writable(use_tuple);
    if (ec) {
      write_error_ = ec;
      drop_output();
    }
  }
}

// --- The end ---

void Stream::shutdown_send() {
  if (memory_) {
    memory_->output_shut_ = true;
    memory_->ending_.emplace_back("shut down");
  } else if (readiness_.fd_ >= 0) ::shutdown(readiness_.fd_, SHUT_WR);
}

// The loop forgets the descriptor before it is closed, since the system may give the same number
// to a new file at once. Setting it to -1 makes a second close, such as the destructor's, do
// nothing.
void Stream::close() {
  if (memory_) {
    if (!memory_->closed_) memory_->ending_.emplace_back("close");
    memory_->closed_ = true;
    return;
  }
  if (readiness_.fd_ < 0) return;
  loop_->events().forget(readiness_);
  ::close(std::exchange(readiness_.fd_, -1));
}

// The pipe only records the delay and completes at once, so tests do not spend the time.
asio::awaitable<void> Stream::pause(std::chrono::milliseconds delay) {
  if (memory_) {
    memory_->ending_.push_back("pause " + std::to_string(delay.count()) + "ms");
    co_return;
  }
  co_await loop_->async_sleep(delay, use_tuple);
}

// The piece array goes with the output block, so pieces_ is cleared along with out_. The next read
// or push acquires a block again.
void Stream::release_idle_buffers() {
  if (in_ && in_begin_ == in_end_) {
    loop_->buffers().release(std::exchange(in_, nullptr));
    in_begin_ = in_end_ = 0;
  }
  if (out_ && !output_queued()) {
    loop_->buffers().release(std::exchange(out_, nullptr));
    pieces_ = nullptr;
    out_used_ = 0;
    first_ = count_ = 0;
  }
}

}  // namespace sys
