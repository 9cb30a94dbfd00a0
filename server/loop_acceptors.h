// Accepting in the worker loops: every loop watches the one listener, the
// kernel wakes one waiting loop per arrival, and the loop that accepts a
// connection serves it, so a new connection wakes no other thread. The
// loops share one back-off (one sequence of delays and one log line per
// failed accept for the whole process), as a single accepting thread would,
// and share the connections out evenly.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/listener.h"
#include "sys/loop_context.h"

namespace server {

class LoopAcceptors {
 public:
  // Serves an accepted connection on the loop that accepted it (called on
  // that loop's thread); owns fd from then on.
  using Taker = std::function<void(sys::LoopContext& loop, int fd, const sockaddr_storage& peer)>;

  // The listener must outlive every loop that accepts on it.
  LoopAcceptors(Listener& listener, Taker take, const AcceptSystem& system = real_accept_system());

  // Starts accepting on the loop, which runs on a thread of its own (any
  // thread may call this).
  void start(sys::LoopContext& loop);

  // Waits until an accept fails with an error that retrying cannot cure;
  // returns its text.
  std::string wait_for_failure();

 private:
  struct Shared;
  struct Load {
    const std::atomic<int>* connections = nullptr;
    sys::LoopContext* loop = nullptr;
    std::atomic<int> incoming{0};  // handed to this loop, not yet taken
    int count() const {
      return connections->load(std::memory_order_relaxed) + incoming.load(std::memory_order_relaxed);
    }
  };
  // The least busy loop when it has clearly fewer connections than mine.
  static Load* less_busy_loop(Shared& shared, const Load& mine);

  struct Shared {
    Listener& listener;
    Taker take;
    const AcceptSystem& system;
    AcceptBackOff back_off;
    std::mutex mutex;
    std::condition_variable failed;
    std::optional<std::string> failure;
    // The open connections of each accepting loop: a loop with clearly more
    // than another hands what it accepts to the least busy one.
    static constexpr std::size_t kMaxLoops = 1024;
    std::array<std::atomic<Load*>, kMaxLoops> loads{};
    std::array<Load, kMaxLoops> load_slots{};
    std::atomic<std::size_t> loops{0};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace server
