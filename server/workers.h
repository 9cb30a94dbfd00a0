// The worker event loops: one loop per core, each run by one thread. A
// connection stays on the loop that serves it, with everything it owns.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "sys/loop_context.h"

namespace server {

class Workers {
 public:
  // Starts `count` loops, or one per core (at least one) when count is 0.
  // Never throws for want of resources: when a loop's descriptors or its
  // thread cannot be had, it starts the loops made so far (possibly none)
  // and keeps the failure.
  explicit Workers(unsigned count = 0);
  // Stops every loop and joins its thread; work still queued is dropped.
  ~Workers();

  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The i-th loop (i < size()).
  sys::LoopContext& loop(std::size_t i) { return sys::LoopContext::of(loops_[i]->context); }

  // The number of loops that run.
  std::size_t size() const { return loops_.size(); }
  // The number of loops asked for.
  std::size_t wanted() const { return wanted_; }
  // Why fewer loops run than were asked for; empty when all run.
  const std::error_code& failure() const { return failure_; }

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::size_t wanted_ = 0;
  std::error_code failure_;
};

}  // namespace server
