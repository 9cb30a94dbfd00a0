#include "server/workers.h"

namespace server {

Workers::Workers(unsigned count) {
  if (count == 0) count = std::thread::hardware_concurrency();
  if (count == 0) count = 1;  // the core count could not be found
  wanted_ = count;
  loops_.reserve(count);
  // All loops exist before any thread starts.
  try {
    for (unsigned i = 0; i < count; ++i) {
      auto loop = std::make_unique<Loop>();
      // The loop's readiness machinery (its epoll and wake descriptors) is
      // made now: made lazily, at the first connection, it could meet a
      // process that has no descriptor left.
      sys::LoopContext::of(loop->context);
      loops_.push_back(std::move(loop));
    }
  } catch (const std::system_error& e) {
    failure_ = e.code();
  }
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    asio::io_context* context = &loops_[i]->context;
    try {
      loops_[i]->thread = std::thread([context] { sys::LoopContext::of(*context).run(); });
    } catch (const std::system_error& e) {
      // No thread for this loop nor, most likely, for the ones after it:
      // serve with the loops that run.
      failure_ = e.code();
      loops_.resize(i);
      break;
    }
  }
}

Workers::~Workers() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    sys::LoopContext::of(loop->context).stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

}  // namespace server
