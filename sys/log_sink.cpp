#include "sys/log_sink.h"

#include <atomic>

#include "sys/io.h"

namespace sys {

namespace {

void write_plain(std::string_view message) {
  const bool ends_line = !message.empty() && message.back() == '\n';
  // One gathered write keeps the line whole; a failure has nowhere to go.
  write_all(2, message, ends_line ? std::string_view() : std::string_view("\n"));
}

std::atomic<LogSink> current_sink{&write_plain};

}  // namespace

LogSink set_log_sink(LogSink sink) { return current_sink.exchange(sink ? sink : &write_plain); }

void log_line(std::string_view message) { current_sink.load(std::memory_order_acquire)(message); }

}  // namespace sys
