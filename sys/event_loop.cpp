#include "sys/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <asio/detail/epoll_reactor.hpp>

namespace sys {

namespace {

// Events taken from the kernel in one call; more wait for the next turn.
constexpr int kMaxEvents = 256;

// The wake signal's registration: no socket slot has this value.
constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};

Descriptor checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return Descriptor(fd);
}

}  // namespace

void WakeSignal::wake() const {
  const std::uint64_t one = 1;
  // A full counter already wakes the loop; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

EventLoop::EventLoop(asio::execution_context& context)
    : asio::execution_context::service(context),
      context_(static_cast<asio::io_context&>(context)),
      epoll_(checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wake_(std::make_shared<const WakeSignal>(checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd"))),
      events_(kMaxEvents) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_->fd(), &ev) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

EventLoop::~EventLoop() = default;

void EventLoop::shutdown() {
  // Waits that will never complete: their handlers go now, while the loop
  // still stands for the sockets that their owners close meanwhile.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (Readiness* r = slots_[i]) {
      r->reader.reset();
      // The reader's owner may have gone with it, and its socket's slot too.
      if (slots_[i] == r) r->writer.reset();
    }
  }
  while (!timers_.empty()) {
    std::unique_ptr<WaitSlot> slot = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    slot->reset();
  }
}

std::error_code EventLoop::watch(Readiness& r, bool output) {
  epoll_event ev{};
  ev.events = r.shared_listener
                  ? EPOLLIN | EPOLLEXCLUSIVE
                  : EPOLLIN | EPOLLRDHUP | EPOLLET | (output || r.watching_output ? EPOLLOUT : 0u);
  int op = EPOLL_CTL_MOD;
  if (r.slot == 0) {
    op = EPOLL_CTL_ADD;
    if (free_.empty()) {
      slots_.push_back(nullptr);
      free_.push_back(static_cast<std::uint32_t>(slots_.size() - 1));
    }
    r.slot = free_.back() + 1;
  } else if (!output || r.watching_output) {
    return {};  // watched for this already
  }
  ev.data.u64 = r.slot - 1;
  if (::epoll_ctl(epoll_.get(), op, r.fd, &ev) != 0) {
    const int err = errno;
    if (op == EPOLL_CTL_ADD) r.slot = 0;
    return {err, std::generic_category()};
  }
  if (op == EPOLL_CTL_ADD) {
    free_.pop_back();
    slots_[r.slot - 1] = &r;
  }
  if (output) r.watching_output = true;
  return {};
}

void EventLoop::forget(Readiness& r) {
  r.reader.reset();
  r.writer.reset();
  if (r.slot == 0) return;
  // Closing the socket ends its registration: it is never shared with
  // another descriptor. Should the kernel report it once more, the free (or
  // reused) slot tells.
  slots_[r.slot - 1] = nullptr;
  free_.push_back(r.slot - 1);
  r.slot = 0;
}

void EventLoop::unwatch(Readiness& r) {
  if (r.slot != 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, r.fd, nullptr);
  forget(r);
}

int EventLoop::next_timeout() const {
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up: woken early, the loop would only sleep again.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

namespace {
thread_local EventLoop* running_loop = nullptr;
}  // namespace

EventLoop* EventLoop::current() { return running_loop; }

void EventLoop::run() {
  running_loop = this;
  struct Leaving {
    ~Leaving() { running_loop = nullptr; }
  } leaving;
  for (;;) {
    context_.poll();
    if (context_.stopped()) return;
    // Whatever Asio would wait for itself would never wake this loop.
    if (asio::has_service<asio::detail::epoll_reactor>(context_))
      throw std::logic_error("an Asio I/O object on a context that an event loop runs");
    const int n = ::epoll_wait(epoll_.get(), events_.data(), kMaxEvents, next_timeout());
    if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll_wait");
    ready_count_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    // Completions run from the queue, as any handler does: Asio's per-thread
    // caches for the operations they start serve only calls made there.
    asio::post(context_, [this] { dispatch(); });
  }
}

void EventLoop::stop() {
  context_.stop();
  wake_->wake();
}

void EventLoop::dispatch() {
  const std::size_t count = std::exchange(ready_count_, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const epoll_event& ev = events_[i];
    if (ev.data.u64 == kWakeToken) {
      std::uint64_t ignored;
      [[maybe_unused]] ssize_t n = ::read(wake_->fd(), &ignored, sizeof ignored);
      continue;
    }
    // A socket closed since it was reported has left its slot (perhaps to
    // another socket, which then finds its wait over early and asks again).
    Readiness* r = ev.data.u64 < slots_.size() ? slots_[ev.data.u64] : nullptr;
    if (!r) continue;
    const bool failed = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
    if (failed || (ev.events & EPOLLRDHUP)) r->input_finished = true;
    if (failed || (ev.events & (EPOLLIN | EPOLLRDHUP))) {
      r->input_ready = !r->shared_listener;
      r->reader.complete({});
      // The reader's owner may have closed the socket meanwhile.
      if (slots_[ev.data.u64] != r) continue;
    }
    if (failed || (ev.events & EPOLLOUT)) {
      r->output_ready = true;
      r->writer.complete({});
    }
  }
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    std::unique_ptr<WaitSlot> slot = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    slot->complete({});
  }
}

}  // namespace sys
