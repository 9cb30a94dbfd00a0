// Collects the lines written to the process log while a test runs.
// Header-only, so that any suite can use it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/log_sink.h"

namespace testing_support {

// Points the log at a collector for its lifetime, then puts the previous sink back.
class LogCapture {
 public:
  LogCapture() : previous_(sys::set_log_sink(&collect)) { take(); }
  ~LogCapture() { sys::set_log_sink(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines logged since the last call (or since the capture began).
  std::vector<std::string> take() {
    std::lock_guard g(mutex());
    return std::exchange(lines(), {});
  }

 private:
  // The log may be written from any loop's thread.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void collect(std::string_view line) {
    std::lock_guard g(mutex());
    lines().emplace_back(line);
  }

  sys::LogSink previous_;
};

}  // namespace testing_support
