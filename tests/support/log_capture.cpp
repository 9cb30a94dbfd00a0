/*
 * Swaps in a log sink that appends lines to one mutex-guarded vector, and restores the previous
 * sink on destruction.
 */
#include "support/log_capture.h"

#include <mutex>
#include <utility>

namespace testing_support {

namespace {

std::mutex lines_mutex;
std::vector<std::string> lines;

void collect(std::string_view line) {
  std::lock_guard g(lines_mutex);
  lines.emplace_back(line);
}

}  // namespace

// Drops lines left over from an earlier capture.
LogCapture::LogCapture() : previous_(sys::set_log_sink(&collect)) { take(); }

LogCapture::~LogCapture() { sys::set_log_sink(previous_); }

std::vector<std::string> LogCapture::take() {
  std::lock_guard g(lines_mutex);
  return std::exchange(lines, {});
}

}  // namespace testing_support
