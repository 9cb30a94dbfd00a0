#include "server/loop_acceptors.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "sys/descriptor.h"
#include "sys/errno_text.h"
#include "sys/listener_watch.h"

namespace server {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// How often a loop looks again while another one makes the one attempt
// that a back-off allows.
constexpr std::chrono::milliseconds kTrialPoll{1};

// A loop serves what it accepts while it has at most this many connections
// more than the least busy one: the kernel wakes whichever loop waits, and a
// loop that took most connections would serve each of them the least often.
// Beyond, it hands the connection over (a wake-up of that loop's thread).
constexpr int kBalanceSlack = 16;

// Accept calls one loop makes in one go at most, before it serves what
// they brought.
constexpr std::size_t kAcceptBatch = 16;

// A connection accepted and not yet served.
struct Accepted {
  int fd = -1;
  sockaddr_storage peer{};
};

}  // namespace

LoopAcceptors::Load* LoopAcceptors::less_busy_loop(Shared& shared, const Load& mine) {
  int least = mine.count() - kBalanceSlack;
  Load* chosen = nullptr;
  const std::size_t loops = std::min(shared.loops.load(std::memory_order_acquire), Shared::kMaxLoops);
  for (std::size_t i = 0; i < loops; ++i) {
    Load* other = shared.loads[i].load(std::memory_order_acquire);
    if (!other) continue;
    if (const int count = other->count(); count < least) {
      least = count;
      chosen = other;
    }
  }
  return chosen;
}

LoopAcceptors::LoopAcceptors(Listener& listener, Taker take, const AcceptSystem& system)
    : shared_(new Shared{listener, std::move(take), system, {}, {}, {}, {}}) {}

void LoopAcceptors::start(sys::LoopContext& loop) {
  sys::post_from_other_thread(loop.executor(), [&loop, shared = shared_] {
    asio::co_spawn(
        loop.io(),
        [](sys::LoopContext& loop, std::shared_ptr<Shared> shared) -> asio::awaitable<void> {
          // Watched until the task ends, also when an ending loop ends it.
          sys::ListenerWatch listening(loop, shared->listener.fd.get());
          Load unlisted;  // where the slots have run out
          Load* load = &unlisted;
          if (const std::size_t i = shared->loops.fetch_add(1); i < Shared::kMaxLoops)
            load = &shared->load_slots[i];
          load->connections = &loop.open_connections();
          load->loop = &loop;
          if (load != &unlisted)
            shared->loads[load - shared->load_slots.data()].store(load, std::memory_order_release);
          std::array<Accepted, kAcceptBatch> batch;
          // Away from the listener while this loop may not accept: the
          // kernel would report it at every turn meanwhile.
          auto pause = [&](std::chrono::milliseconds delay) {
            listening.pause();
            return loop.async_sleep(std::max(delay, std::chrono::milliseconds(1)), use_tuple);
          };
          for (;;) {
            auto [ec] = co_await listening.async_wait(use_tuple);
            if (ec) {
              std::lock_guard lock(shared->mutex);
              if (!shared->failure)
                shared->failure = "accept: watch the listener: " + sys::describe_errno(ec.value());
              shared->failed.notify_all();
              co_return;
            }
            const auto now = AcceptBackOff::Clock::now();
            if (!shared->back_off.may_try(now)) {
              const auto left = shared->back_off.paused_until() - now;
              co_await pause(std::max(std::chrono::ceil<std::chrono::milliseconds>(left), kTrialPoll));
              continue;
            }
            // What waits is accepted in one go, up to a batch: the ones this
            // loop keeps start together, so that requests for the same file
            // share one look at it, and the listener is not waited for again
            // between them.
            std::size_t kept = 0;
            std::optional<AcceptOutcome> stop;  // a back-off or the end
            for (std::size_t attempt = 0; attempt < kAcceptBatch; ++attempt) {
              AcceptOutcome outcome = accept_once(shared->listener, shared->back_off, shared->system);
              if (outcome.kind == AcceptOutcome::Kind::accepted) {
                if (Load* other = less_busy_loop(*shared, *load)) {
                  other->incoming.fetch_add(1, std::memory_order_relaxed);
                  sys::post_from_other_thread(
                      other->loop->executor(),
                      [shared, other, fd = sys::Descriptor(outcome.fd), peer = outcome.peer]() mutable {
                        other->incoming.fetch_sub(1, std::memory_order_relaxed);
                        shared->take(*other->loop, fd.release(), peer);
                      });
                } else {
                  batch[kept++] = Accepted{outcome.fd, outcome.peer};
                }
                continue;
              }
              if (outcome.kind == AcceptOutcome::Kind::again) continue;
              if (outcome.kind != AcceptOutcome::Kind::nothing_waiting) stop = std::move(outcome);
              break;
            }
            loop.connections_starting = static_cast<int>(kept);
            for (std::size_t i = 0; i < kept; ++i) {
              --loop.connections_starting;
              shared->take(loop, batch[i].fd, batch[i].peer);
            }
            if (!stop) continue;
            if (stop->kind == AcceptOutcome::Kind::back_off) {
              co_await pause(stop->delay);
              continue;
            }
            listening.pause();
            std::lock_guard lock(shared->mutex);
            if (!shared->failure) shared->failure = std::move(stop->error);
            shared->failed.notify_all();
            co_return;
          }
        }(loop, shared),
        asio::detached);
  });
}

std::string LoopAcceptors::wait_for_failure() {
  std::unique_lock lock(shared_->mutex);
  shared_->failed.wait(lock, [&] { return shared_->failure.has_value(); });
  return *shared_->failure;
}

}  // namespace server
