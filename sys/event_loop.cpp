#include "sys/event_loop.h"

#include <unistd.h>

#include <cerrno>

namespace sys {

namespace {

// Events taken from the kernel in one call; more wait for the next turn.
constexpr int kMaxEvents = 256;

// The wake descriptor's registration: no socket slot has this value.
constexpr std::uint64_t kWakeToken = ~std::uint64_t{0};

Descriptor checked(int fd, const char* what) {
  if (fd < 0) throw std::system_error(errno, std::generic_category(), what);
  return Descriptor(fd);
}

}  // namespace

EventLoop::EventLoop(int wake_fd)
    : epoll_(checked(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wake_fd_(wake_fd),
      events_(kMaxEvents) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeToken;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_fd_, &ev) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void EventLoop::drop_waits() {
  // Waits that will never complete: their handlers go now, while the loop
  // still stands for the sockets that their owners close meanwhile.
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (Readiness* r = slots_[i]) {
      r->reader_.reset();
      // The reader's owner may have gone with it, and its socket's slot too.
      if (slots_[i] == r) r->writer_.reset();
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
  ev.events = r.shared_listener_
                  ? EPOLLIN | EPOLLEXCLUSIVE
                  : EPOLLIN | EPOLLRDHUP | EPOLLET | (output || r.watching_output_ ? EPOLLOUT : 0u);
  int op = EPOLL_CTL_MOD;
  if (r.slot_ == 0) {
    op = EPOLL_CTL_ADD;
    if (free_.empty()) {
      slots_.push_back(nullptr);
      free_.push_back(static_cast<std::uint32_t>(slots_.size() - 1));
    }
    r.slot_ = free_.back() + 1;
  } else if (!output || r.watching_output_) {
    return {};  // watched for this already
  }
  ev.data.u64 = r.slot_ - 1;
  if (::epoll_ctl(epoll_.get(), op, r.fd_, &ev) != 0) {
    const int err = errno;
    if (op == EPOLL_CTL_ADD) r.slot_ = 0;
    return {err, std::generic_category()};
  }
  if (op == EPOLL_CTL_ADD) {
    free_.pop_back();
    slots_[r.slot_ - 1] = &r;
  }
  if (output) r.watching_output_ = true;
  return {};
}

void EventLoop::forget(Readiness& r) {
  r.reader_.reset();
  r.writer_.reset();
  if (r.slot_ == 0) return;
  // Closing the socket ends its registration: it is never shared with
  // another descriptor. Should the kernel report it once more, the free (or
  // reused) slot tells.
  slots_[r.slot_ - 1] = nullptr;
  free_.push_back(r.slot_ - 1);
  r.slot_ = 0;
}

void EventLoop::unwatch(Readiness& r) {
  if (r.slot_ != 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, r.fd_, nullptr);
  forget(r);
  r.watching_output_ = false;
}

int EventLoop::next_timeout() const {
  if (timers_.empty()) return -1;
  const auto left = timers_.begin()->first - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // Rounded up: woken early, the loop would only sleep again.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void EventLoop::wait(bool block, int limit_ms) {
  int timeout = 0;
  if (block) {
    timeout = next_timeout();
    if (limit_ms >= 0 && (timeout < 0 || limit_ms < timeout)) timeout = limit_ms;
  }
  const int n = ::epoll_wait(epoll_.get(), events_.data(), kMaxEvents, timeout);
  if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll_wait");
  ready_count_ = n > 0 ? static_cast<std::size_t>(n) : 0;
}

void EventLoop::dispatch() {
  const std::size_t count = std::exchange(ready_count_, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const epoll_event& ev = events_[i];
    if (ev.data.u64 == kWakeToken) {
      std::uint64_t ignored;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &ignored, sizeof ignored);
      continue;
    }
    // A socket closed since it was reported has left its slot (perhaps to
    // another socket, which then finds its wait over early and asks again).
    Readiness* r = ev.data.u64 < slots_.size() ? slots_[ev.data.u64] : nullptr;
    if (!r) continue;
    const bool failed = (ev.events & (EPOLLERR | EPOLLHUP)) != 0;
    if (failed || (ev.events & EPOLLRDHUP)) r->input_finished_ = true;
    if (failed || (ev.events & (EPOLLIN | EPOLLRDHUP))) {
      r->input_ready_ = !r->shared_listener_;
      r->reader_.complete({});
      // The reader's owner may have closed the socket meanwhile.
      if (slots_[ev.data.u64] != r) continue;
    }
    if (failed || (ev.events & EPOLLOUT)) {
      r->output_ready_ = true;
      r->writer_.complete({});
    }
  }
  if (timers_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    std::unique_ptr<WaitSlot> slot = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    slot->complete({});
  }
}

}  // namespace sys
