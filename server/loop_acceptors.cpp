#include "server/loop_acceptors.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "sys/errno_text.h"
#include "sys/event_loop.h"

namespace server {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// How often a loop looks again while another one makes the one attempt
// that a back-off allows.
constexpr std::chrono::milliseconds kTrialPoll{1};

}  // namespace

LoopAcceptors::LoopAcceptors(Listener& listener, Taker take, const AcceptSystem& system)
    : shared_(new Shared{listener, std::move(take), system, {}, {}, {}, {}}) {}

void LoopAcceptors::start(asio::io_context& loop) {
  sys::post_from_other_thread(loop.get_executor(), [&loop, shared = shared_] {
    asio::co_spawn(
        loop,
        [](asio::io_context& loop, std::shared_ptr<Shared> shared) -> asio::awaitable<void> {
          sys::EventLoop& events = sys::EventLoop::of(loop);
          // Watched until the task ends, also when an ending loop ends it.
          struct Watched {
            sys::EventLoop& events;
            sys::Readiness readiness;
            ~Watched() { events.unwatch(readiness); }
          } watched{events, {}};
          sys::Readiness& listening = watched.readiness;
          listening.fd = shared->listener.fd.get();
          listening.shared_listener = true;
          listening.input_ready = false;
          // Away from the listener while this loop may not accept: the
          // kernel would report it at every turn meanwhile.
          auto pause = [&](std::chrono::milliseconds delay) {
            events.unwatch(listening);
            return events.async_sleep(std::max(delay, std::chrono::milliseconds(1)), use_tuple);
          };
          for (;;) {
            auto [ec] = co_await events.async_wait_readable(listening, use_tuple);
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
            AcceptOutcome outcome = accept_once(shared->listener, shared->back_off, shared->system);
            switch (outcome.kind) {
              case AcceptOutcome::Kind::accepted: shared->take(loop, outcome.fd, outcome.peer); break;
              case AcceptOutcome::Kind::again:
              case AcceptOutcome::Kind::nothing_waiting: break;
              case AcceptOutcome::Kind::back_off: co_await pause(outcome.delay); break;
              case AcceptOutcome::Kind::failed: {
                events.unwatch(listening);
                std::lock_guard lock(shared->mutex);
                if (!shared->failure) shared->failure = std::move(outcome.error);
                shared->failed.notify_all();
                co_return;
              }
            }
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
