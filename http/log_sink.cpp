/*
 * Passes each log message to one process-wide function pointer, held in an atomic so that it can
 * be swapped while other threads log.
 */
#include "http/log_sink.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace http {

namespace {

void write_plain(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

std::atomic<LogSink> current_sink{&write_plain};

}  // namespace

// Null puts write_plain back, so log_line always has a function to call.
LogSink set_log_sink(LogSink sink) { return current_sink.exchange(sink ? sink : &write_plain); }

void log_line(std::string_view message) { current_sink.load(std::memory_order_acquire)(message); }

}  // namespace http
