#include "sys/loop_context.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <asio/bind_allocator.hpp>
#include <asio/detail/epoll_reactor.hpp>

namespace sys {

namespace {

// How long a frame block or a spare the loop keeps may go unused before it
// goes back to the heap.
constexpr std::chrono::milliseconds kTrimPeriod{1000};

std::shared_ptr<const WakeSignal> make_wake_signal() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return std::make_shared<const WakeSignal>(Descriptor(fd));
}

}  // namespace

std::size_t detail::next_local_index() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void WakeSignal::wake() const {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

LoopContext::LoopContext(asio::execution_context& context)
    : asio::execution_context::service(context),
      io_(static_cast<asio::io_context&>(context)),
      wake_(make_wake_signal()),
      events_(wake_->fd()),
      buffers_(true) {}

LoopContext::~LoopContext() {
  // Only now: the handlers the io_context destroyed as it shut down (frames
  // of connections among them) gave what they held back to this state.
  locals_.clear();
}

void LoopContext::shutdown() { events_.drop_waits(); }

void LoopContext::run() {
  // Frames and handlers made on this thread come from this loop from now on.
  struct Attached {
    explicit Attached(FrameCache& cache) : before(FrameCache::attach(&cache)) {}
    ~Attached() { FrameCache::attach(before); }
    FrameCache* before;
  } attached(frames_);
  for (;;) {
    io_.poll();
    if (io_.stopped()) return;
    // Whatever Asio would wait for itself would never wake this loop.
    if (asio::has_service<asio::detail::epoll_reactor>(io_))
      throw std::logic_error("an Asio I/O object on a context that an event loop runs");
    events_.wait(true, trim_kept());
    // Completions run from the queue, as any handler does: Asio's per-thread
    // caches for the operations they start serve only calls made there.
    asio::post(io_, asio::bind_allocator(frames::Allocator<void>(), [this] { events_.dispatch(); }));
  }
}

int LoopContext::trim_kept() {
  const auto holds = [this] {
    return frames_.holds_surplus() || buffers_.holds_surplus() ||
           std::any_of(trimmed_.begin(), trimmed_.end(), [](const Trimmed* t) { return t->holds_surplus(); });
  };
  if (!holds()) return -1;
  // Read once a turn: the coarse clock is cheap, and precise enough here.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  const std::int64_t now_ms = std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
  if (now_ms >= next_trim_ms_) {
    frames_.trim();
    buffers_.trim();
    for (Trimmed* t : trimmed_) t->trim();
    next_trim_ms_ = now_ms + kTrimPeriod.count();
    if (!holds()) return -1;
  }
  return static_cast<int>(next_trim_ms_ - now_ms);
}

void LoopContext::stop() {
  io_.stop();
  wake_->wake();
}

}  // namespace sys
