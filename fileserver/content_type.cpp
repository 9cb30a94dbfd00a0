#include "fileserver/content_type.h"

#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "sys/blocking_pool.h"
#include "sys/loop_context.h"

namespace fileserver {

namespace {

template <class Handler, class Home>
class PostingWaiter final : public TypeLookups::Waiter {
 public:
  PostingWaiter(Handler handler, Home home) : handler_(std::move(handler)), home_(std::move(home)) {}
  void resume() override {
    // The work guard travels with the completion and ends on the loop: once
    // the completion is queued, the loop may end at any time, so this thread
    // touches neither again.
    const auto loop = asio::prefer(home_, asio::execution::outstanding_work.untracked);
    sys::post_from_other_thread(
        loop, [handler = std::move(handler_), home = std::move(home_)]() mutable { std::move(handler)(); });
  }

 private:
  Handler handler_;
  Home home_;
};

}  // namespace

// Puts the suspended caller in the list, or resumes it at once when the
// loading ended between its look at the state and now.
struct TypeLookups::Enlist {
  TypeLookups& lookups;

  template <class Handler>
  void operator()(Handler handler) const {
    // Tracked work: the caller's loop keeps running while it waits.
    auto home =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::lock_guard lock(lookups.mutex_);
    if (lookups.finished_) {
      // On the caller's own thread: the loop is alive.
      asio::post(home, std::move(handler));
      return;
    }
    lookups.waiters_.push_back(
        std::make_unique<PostingWaiter<Handler, decltype(home)>>(std::move(handler), std::move(home)));
  }
};

asio::awaitable<std::string_view> TypeLookups::lookup(std::string_view ext) {
  bool start = false, finished = false;
  {
    std::lock_guard lock(mutex_);
    finished = finished_;
    if (!started_) start = started_ = true;
  }
  if (finished) co_return table_.lookup(ext);
  if (start) {
    // One blocking thread for the loading, however many lookups wait on it,
    // in a queue of its own: it never waits behind a slow file system.
    co_return co_await sys::run_blocking(sys::queues::type_databases, [this, ext] {
      try {
        const std::string_view type = table_.lookup(ext);
        finish();
        return type;
      } catch (...) {
        finish();
        throw;
      }
    });
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(Enlist{*this}, asio::use_awaitable);
  // Loaded by now, so this neither waits nor throws.
  co_return table_.lookup(ext);
}

void TypeLookups::finish() {
  std::vector<std::unique_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter->resume();
}

asio::awaitable<std::string_view> await_type_by_extension(std::string_view ext) {
  // Never destroyed, like the table it loads.
  static TypeLookups& lookups = *new TypeLookups(mimetypes::system_type_table());
  return lookups.lookup(ext);
}

}  // namespace fileserver
