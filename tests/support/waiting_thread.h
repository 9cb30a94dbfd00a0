// Whether a thread of this process waits in a system call, as the kernel
// tells it (/proc/self/task/<tid>/syscall): for tests that must act only
// once another thread is blocked, with no event of its own to say so.
// Header-only, so that any suite can use it.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace testing_support {

// The calling thread's kernel id.
inline pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The number of the system call the thread waits in, or -1 while it runs
// (or is gone).
inline long waiting_syscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (const std::exception&) {
    return -1;
  }
}

// Waits until the thread waits in the system call (any, for -1), for at
// most 5 s: whether it did.
inline bool wait_until_in_syscall(pid_t tid, long number = -1) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const long now = waiting_syscall(tid);
    if (now >= 0 && (number < 0 || now == number)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace testing_support
